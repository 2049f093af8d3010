// Throwaway certificate authority and server certificate for the sandbox's HTTPS port.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace cr::emu {

struct TlsMaterial {
    std::unique_ptr<X509, decltype(&X509_free)> server_cert{nullptr, X509_free};
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> server_key{nullptr, EVP_PKEY_free};
    std::string ca_pem;  // the CA certificate (what clients trust)
};

// Makes a fresh CA (EC P-256, valid for two days) and a server certificate signed by it
// for 127.0.0.1, ::1 and localhost. Returns false and fills `error` on failure.
bool make_tls_material(TlsMaterial& out, std::string& error);

}  // namespace cr::emu
