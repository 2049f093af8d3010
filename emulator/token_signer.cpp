/*
 * Signs JSON claims as ES256 tokens with a key pair held in memory by the signer object. The
 * constructor generates the key, wraps it in a self-signed certificate and derives the key id from
 * that same key, so the PEM text and the id in each token header belong together. sign() then
 * reads the key and the id without changing either.
 */
#include "token_signer.hpp"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <stdexcept>

#include "util.hpp"

namespace cr::emu {

std::string registry_key_id(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    // With a null output pointer OpenSSL allocates the buffer itself, which is why it is released
    // with OPENSSL_free below. Only the public half is encoded, so a holder of the certificate can
    // compute the same id.
    int len = i2d_PUBKEY(key, &der);
    if (len <= 0) throw std::runtime_error("cannot encode the token key");
    unsigned char hash[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<size_t>(len), hash);
    OPENSSL_free(der);
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string b32;
    // 30 bytes are 240 bits: 48 base32 digits, no padding.
    for (int i = 0; i < 30; i += 5) {
        // Five bytes make 40 bits, which is exactly eight 5-bit digits, taken from the top (shift
        // 35) down to shift 0. Six such rounds use 30 of the 32 hash bytes.
        std::uint64_t v = 0;
        for (int k = 0; k < 5; ++k) v = (v << 8) | hash[i + k];
        for (int k = 7; k >= 0; --k) b32 += alphabet[(v >> (k * 5)) & 31];
    }
    std::string out;
    // 48 digits give 12 groups and 11 colons, 59 characters in all.
    for (size_t i = 0; i < b32.size(); i += 4) {
        if (i > 0) out += ':';
        out += b32.substr(i, 4);
    }
    return out;
}

TokenSigner::TokenSigner() {
    m_key.reset(EVP_EC_gen("P-256"));
    if (!m_key) throw std::runtime_error("cannot generate the token key");
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!cert) throw std::runtime_error("cannot make the token certificate");
    // X.509 versions count from zero, so 2 means version 3.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // With the top bit clear, the DER integer needs no extra leading zero byte and stays within 16
    // bytes.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Starting an hour in the past lets a verifier whose clock runs slightly behind accept the
    // certificate at once.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    X509_set_pubkey(cert.get(), m_key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("cr-sandbox registry tokens"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    // The signature covers the fields set above, so signing has to come last. X509_sign returns
    // the signature's size, and 0 on failure.
    if (X509_sign(cert.get(), m_key.get(), EVP_sha256()) == 0) {
        throw std::runtime_error("cannot sign the token certificate");
    }
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert.get());
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text is copied before BIO_free.
    long len = BIO_get_mem_data(bio, &data);
    m_cert_pem.assign(data, static_cast<size_t>(len));
    BIO_free(bio);
    m_kid = registry_key_id(m_key.get());
}

std::string TokenSigner::sign(const nlohmann::ordered_json& claims) const {
    nlohmann::ordered_json head{{"typ", "JWT"}, {"alg", "ES256"}, {"kid", m_kid}};
    std::string input = base64url(head.dump()) + "." + base64url(claims.dump());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // This is the largest size a DER signature can take; EVP_DigestSign then sets sig_len to the
    // length really used.
    std::string sig(static_cast<size_t>(EVP_PKEY_get_size(m_key.get())), '\0');
    size_t sig_len = sig.size();
    bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, m_key.get()) == 1 &&
              EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &sig_len,
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) throw std::runtime_error("cannot sign a registry token");
    // The signature as a JWS carries it: r and s, 32 bytes each, not the DER sequence.
    const unsigned char* der = reinterpret_cast<const unsigned char*>(sig.data());
    ECDSA_SIG* ec = d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(sig_len));
    if (ec == nullptr) throw std::runtime_error("cannot sign a registry token");
    unsigned char raw[64];
    // Padding on the left keeps both halves at 32 bytes: an r of 31 bytes gets one leading zero.
    // Without it a verifier could not tell where s begins.
    ok = BN_bn2binpad(ECDSA_SIG_get0_r(ec), raw, 32) == 32 && BN_bn2binpad(ECDSA_SIG_get0_s(ec), raw + 32, 32) == 32;
    ECDSA_SIG_free(ec);
    if (!ok) throw std::runtime_error("cannot sign a registry token");
    return input + "." + base64url(std::string(reinterpret_cast<const char*>(raw), sizeof raw));
}

}  // namespace cr::emu
