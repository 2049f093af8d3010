// The key that signs the registry's bearer tokens (ES256), and the certificate that the
// backing registry is told to trust for it.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace cr::emu {

class TokenSigner {
  public:
    // Makes a fresh P-256 key and a self-signed certificate for it. Throws std::runtime_error.
    TokenSigner();
    // A compact JWS of `claims`, with the key id the registry derives from the certificate.
    std::string sign(const nlohmann::ordered_json& claims) const;
    const std::string& certificate_pem() const { return m_cert_pem; }
    const std::string& key_id() const { return m_kid; }

  private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> m_key{nullptr, EVP_PKEY_free};
    std::string m_cert_pem;
    std::string m_kid;
};

// The key id of a public key as the registry computes it: the first 240 bits of the
// SHA-256 of its SubjectPublicKeyInfo, base32, in colon-separated groups of four.
std::string registry_key_id(EVP_PKEY* key);

}  // namespace cr::emu
