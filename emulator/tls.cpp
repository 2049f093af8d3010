/*
 * Creates a certificate authority and a server certificate for the loopback addresses, entirely in
 * memory. make_tls_material generates two keys, has new_cert sign the authority with its own key,
 * and then uses that authority and key to sign the server certificate. The caller receives the
 * authority's certificate as PEM, for clients to verify against, and the server's certificate and
 * key as OpenSSL objects. The authority's private key is freed on return, so no further
 * certificate can be issued from it.
 */
#include "tls.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace cr::emu {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// The pointer is empty if generation fails; the caller checks for that.
KeyPtr new_key() { return KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free); }

// The context tells OpenSSL which certificates to take key identifiers from when the value is
// "hash" or "keyid". X509_add_ext stores a copy, so the extension is freed here in either case.
bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) {
        return false;
    }
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// Without an issuer the certificate is self-signed, and issuer_key must then belong to key.
// Returns an empty pointer if an extension or the signature fails.
CertPtr new_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool is_ca) {
    CertPtr cert(X509_new(), X509_free);
    if (!cert) {
        return cert;
    }
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the serial positive and within 16 bytes, since DER would put a
    // zero byte before a leading 0xff.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Starting an hour in the past tolerates a client clock that runs slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("cr-sandbox"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1,
                               0);
    // The subject must be set by now, because a self-signed certificate copies it as its issuer
    // name. The public key must be set too, since the key identifier is a hash of it.
    X509* issuer_cert = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert));
    bool ok = true;
    if (is_ca) {
        ok = ok && add_ext(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
        ok = ok && add_ext(cert.get(), issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
        ok = ok && add_ext(cert.get(), issuer_cert, NID_subject_key_identifier, "hash");
    } else {
        ok = ok && add_ext(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
        ok = ok &&
             add_ext(cert.get(), issuer_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        ok = ok && add_ext(cert.get(), issuer_cert, NID_ext_key_usage, "serverAuth");
        ok =
            ok && add_ext(cert.get(), issuer_cert, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
        // This copies the issuer's subject key identifier, so the authority needs that extension
        // before it can sign a server certificate.
        ok = ok && add_ext(cert.get(), issuer_cert, NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes last because the signature covers all fields and extensions.
    if (!ok || X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) {
        cert.reset();
    }
    return cert;
}

}  // namespace

// On failure error is set and out is left untouched, as it is written only after both certificates
// exist.
bool make_tls_material(TlsMaterial& out, std::string& error) {
    KeyPtr ca_key = new_key();
    KeyPtr server_key = new_key();
    if (!ca_key || !server_key) {
        error = "cannot generate keys";
        return false;
    }
    CertPtr ca = new_cert(ca_key.get(), "cr-sandbox throwaway CA", nullptr, ca_key.get(), true);
    if (!ca) {
        error = "cannot make the CA certificate";
        return false;
    }
    CertPtr server = new_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false);
    if (!server) {
        error = "cannot make the server certificate";
        return false;
    }
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, ca.get());
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    // The data pointer refers to memory owned by the BIO, so the text is copied before the BIO is
    // freed.
    out.ca_pem.assign(data, static_cast<size_t>(len));
    BIO_free(bio);
    // Ownership passes to out; release keeps the local pointers from freeing the same objects on
    // return.
    out.server_cert.reset(server.release());
    out.server_key.reset(server_key.release());
    return true;
}

}  // namespace cr::emu
