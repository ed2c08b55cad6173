#include "base/hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>

namespace kesh {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// A digest needs no configuration: skip reading the system's OpenSSL
// configuration file, which would otherwise happen on first use.
const EVP_MD* Sha256Md() {
  static const bool inited = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
  if (!inited) std::abort();
  return EVP_sha256();
}

EVP_MD_CTX* NewCtx() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Allocation or digest set-up failing leaves nothing sensible to return.
  if (!ctx || EVP_DigestInit_ex(ctx, Sha256Md(), nullptr) != 1) std::abort();
  return ctx;
}

}  // namespace

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest out;
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, Sha256Md(), nullptr) != 1)
    std::abort();
  return out;
}

std::string Sha256Hex(std::string_view data) {
  Sha256Digest d = Sha256(data);
  return HexEncode(std::span<const uint8_t>(d.data(), d.size()));
}

Sha256Hasher::Sha256Hasher() : ctx_(NewCtx()) {}

Sha256Hasher::~Sha256Hasher() {
  if (ctx_) EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

Sha256Hasher& Sha256Hasher::Update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
  return *this;
}

Sha256Digest Sha256Hasher::Final() {
  Sha256Digest out;
  unsigned int len = 0;
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_DigestInit_ex(ctx, Sha256Md(), nullptr);
  return out;
}

std::string Sha256Hasher::FinalHex() {
  Sha256Digest d = Final();
  return HexEncode(std::span<const uint8_t>(d.data(), d.size()));
}

std::string HexEncode(std::span<const uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  return HexEncode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

bool HexDecode(std::string_view hex, std::string* out) {
  if (hex.size() % 2) return false;
  auto val = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string res(hex.size() / 2, '\0');
  for (size_t i = 0; i < res.size(); ++i) {
    int hi = val(hex[2 * i]), lo = val(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    res[i] = static_cast<char>(hi << 4 | lo);
  }
  *out = std::move(res);
  return true;
}

}  // namespace kesh
