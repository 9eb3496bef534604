/*
 * Fetches the release manifest and decides whether the release it describes may be installed.
 * fetchRelease() reads a bounded body and decodes its fields without judging them; checkRelease()
 * must follow before any field is relied on. It tests the plain fields first, then rebuilds the
 * signed text with signedText() and accepts the release when one of the keys verifies it.
 */
#include "update/manifest.h"

#include <openssl/evp.h>

#include <memory>

#include "base/encoding.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "base/url.h"
#include "update/client.h"
#include "update/version.h"

namespace lagwell::update {
namespace {

// Ed25519 does its own hashing, so no digest is named and the message goes through in a single
// call. Results other than 1, errors included, count as no match.
bool verify(const PublicKey& key, std::string_view message, std::string_view sig) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

bool hostAllowed(const Url& u, std::string_view host) {
  // An empty host lifts the scheme and port rules as well.
  if (host.empty()) return true;
  if (u.scheme != "https" || !u.port().empty()) return false;
  const std::string h = u.hostname();
  if (h == host) return true;
  // The dot before the suffix is what makes it a subdomain: for host "example.org",
  // "dl.example.org" passes, while "myexample.org" has a "y" in that place and fails.
  return h.size() > host.size() + 1 && h.ends_with(host) && h[h.size() - host.size() - 1] == '.';
}

Status decodeRelease(const json::Json& v, Release& r) {
  if (!v.is_object()) return Error("json: want an object");
  if (auto st = json::read(v, "version", r.version); !st) return st;
  if (auto st = json::read(v, "url", r.url); !st) return st;
  if (auto st = json::read(v, "sha256", r.sha256); !st) return st;
  if (auto st = json::read(v, "size", r.size); !st) return st;
  if (auto st = json::read(v, "notes", r.notes); !st) return st;
  return json::read(v, "sig", r.sig);
}

}  // namespace

Result<Keys> parseKeys(const std::vector<std::string>& hex) {
  Keys keys;
  for (const auto& h : hex) {
    auto b = decodeHex(h);
    // The size test also protects the copy below, which writes into a fixed array of 32 bytes. One
    // bad key fails the whole list.
    if (!b || b->size() != 32) return Error("bad release key");
    PublicKey k;
    std::copy(b->begin(), b->end(), k.begin());
    keys.push_back(k);
  }
  return keys;
}

std::string signedText(const Release& r) {
  // The digest is lower-cased, so a manifest with upper-case digits yields the same text. Field
  // order and line breaks are part of what is signed: changing either makes existing signatures
  // fail.
  return fmt::format("lagwell-update\n{}\n{}\n{}\n{}", r.version, lowerASCII(r.sha256), r.size, r.url);
}

Status checkRelease(const Keys& keys, std::string_view host, const Release& r) {
  if (!parseVersion(r.version)) return errorf("bad version {}", quote(r.version));
  auto u = parseUrl(r.url);
  if (!u || !hostAllowed(*u, host)) return errorf("download address {} not allowed", quote(r.url));
  auto digest = decodeHex(r.sha256);
  if (!digest || digest->size() != 32) return Error("bad sha256");
  if (r.size <= 0 || r.size > kMaxReleaseSize) return errorf("bad size {}", r.size);
  auto sig = decodeBase64(r.sig);
  if (!sig) return Error("bad signature");
  const std::string msg = signedText(r);
  // One matching key is enough; with an empty key list no release passes.
  for (const auto& k : keys) {
    if (verify(k, msg, *sig)) return {};
  }
  return Error("signature doesn't match");
}

Result<Release> fetchRelease(const std::string& address) {
  std::string body;
  auto st = get(
      address, std::chrono::seconds(10),
      [&](std::string_view piece) {
        // The body never grows past kMaxManifest, so the subtraction can't wrap: with 60000 bytes
        // held, a piece of 10000 adds 5536.
        body.append(piece.substr(0, kMaxManifest - body.size()));
        return body.size() < kMaxManifest;
      },
      [&](std::string_view status) { return fmt::format("{}: {}", address, status); });
  if (!st) return st.error();
  auto v = json::parseFirst(body);
  if (!v) return v.error();
  Release r;
  if (auto d = decodeRelease(*v, r); !d) return d.error();
  return r;
}

}  // namespace lagwell::update
