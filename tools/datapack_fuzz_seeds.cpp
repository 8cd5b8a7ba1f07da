// Writes seed inputs for the data-pack fuzz harness (src/datapack/fuzz_datapack.cpp), whose first
// input byte picks the target (odd: archive verification, even: the manifest parser):
//   datapack_fuzz_seeds DIR   -> DIR/manifest, DIR/pack-deflated, DIR/pack-stored, DIR/pack-signed
// The packs verify; the manifest is theirs. The signed one carries "manifest.sig" by the key
// the harness trusts (datapack/fuzz_key.h).
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <tuple>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "datapack/archive.h"
#include "datapack/fuzz_key.h"
#include "datapack/identity.h"
#include "datapack/manifest.h"
#include "datapack/zip_writer_test.h"

// The zip entries name only the fields they set; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace dovira;
using datapack::testing::ZipFile;

namespace {

// Puts the selector byte in front of the data, so the harness reads `target` first and hands the
// rest to the chosen parser. The stream creates no folders: DIR must already exist, or the open
// fails and the program exits with status 1.
void write(const std::string& path, char target, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << target << bytes;
  if (!f) {
    std::cerr << "cannot write " << path << "\n";
    std::exit(1);
  }
}

// The Ed25519 signature of `message` by the harness's trusted key; exits when the key pair
// does not match.
std::string sign(const std::string& message) {
  namespace fz = datapack::fuzzing;
  // OpenSSL takes an Ed25519 private key as its raw 32 bytes; with another length the call returns
  // null, which the chain below catches.
  const std::string secret = fz::unhex(fz::kSecretKeyHex);
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
  // Ed25519 sizes are fixed: 32 bytes for a public key, 64 for a signature. The size variables
  // pass the buffer capacity in and receive the length written.
  std::string pub(32, '\0'), sig(64, '\0');
  size_t pubSize = pub.size(), sigSize = sig.size();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The order matters: `&&` stops at the first failure, so a null key is never used, and nothing
  // is signed unless the public key derived from the secret equals the published one. The digest
  // is null because Ed25519 does its own hashing, and it signs only in one shot.
  const bool ok = key && EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &pubSize) == 1 &&
                  pub == fz::unhex(fz::kPublicKeyHex) && EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &sigSize,
                                 reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // Freed before the result is tested, so the failure path releases them too; both calls accept
  // null.
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  if (!ok) {
    std::cerr << "cannot sign with the fuzz key\n";
    std::exit(1);
  }
  return sig;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: datapack_fuzz_seeds DIR\n";
    return 2;
  }
  const std::string dir = argv[1];
  const std::string dict = "word,phonetic,definition,translation,exchange\napple,,n. a fruit,,\n";
  const std::string license = "Permission is granted.\n";
  const std::vector<std::tuple<std::string, std::string, std::string>> files = {
      {"payload/dict.csv", "dictionary", dict}, {"licenses/LICENSE.txt", "license", license}};

  json::Value m = json::Value::object();
  m["schemaVersion"] = 1;
  m["packageId"] = "org.example.dict";
  m["version"] = "1.0.0";
  m["release"] = 1;
  m["type"] = "dictionary";
  m["minAppVersion"] = "0.1.0";
  m["title"] = "Example";
  m["publisher"] = nullptr;
  m["languages"] = {{"source", "en"}, {"targets", json::Value::array()}};
  m["format"] = "ecdict-csv";
  m["entrypoints"] = {"payload/dict.csv"};
  m["licenseFiles"] = {"licenses/LICENSE.txt"};
  m["attribution"] = "";
  m["files"] = json::Value::array();
  std::vector<datapack::File> list;
  for (const auto& [path, role, data] : files) {
    // The hash input and the manifest's list are filled from the same tuple, so sizes and digests
    // agree. For the licence text `sizeBytes` is 23, its final line feed included.
    list.push_back({path, role, static_cast<int64_t>(data.size()), sha256Hex(data)});
    m["files"].push_back({{"path", path}, {"role", role}, {"sizeBytes", data.size()}, {"sha256", sha256Hex(data)}});
  }
  auto payload = datapack::PayloadHash(list);
  if (!payload) {
    std::cerr << payload.error().text() << "\n";
    return 1;
  }
  m["payloadSha256"] = *payload;
  m["permissions"] = json::Value::array();
  // Serialised once, after the last member is set: the packs and the signature must all use these
  // exact bytes, and even a change of indentation would invalidate the signature.
  const std::string manifest = m.dump(1);

  // Zero is even and selects the manifest parser; the packs below start with 1, which is odd.
  write(dir + "/manifest", '\0', manifest);
  write(dir + "/pack-deflated", '\1',
        datapack::testing::writeZip({ZipFile{"manifest.json", manifest}, ZipFile{"payload/dict.csv", dict},
                                     ZipFile{"licenses/LICENSE.txt", license}}));
  // Same contents as the deflated pack, with the third field set to 0 in place of its default.
  write(dir + "/pack-stored", '\1',
        datapack::testing::writeZip({ZipFile{"manifest.json", manifest, 0}, ZipFile{"payload/dict.csv", dict, 0},
                                     ZipFile{"licenses/LICENSE.txt", license, 0}}));
  json::Value sig = json::Value::object();
  sig["algorithm"] = "ed25519";
  sig["keyId"] = std::string(datapack::fuzzing::kKeyID);
  // The signed message is the domain prefix followed directly by the manifest bytes, so the prefix
  // must match what the verifier prepends. Base64 turns the 64 signature bytes into 88 characters.
  sig["signatureBase64"] = base64Encode(sign(std::string(datapack::kSignatureDomain) + manifest));
  write(dir + "/pack-signed", '\1',
        datapack::testing::writeZip({ZipFile{"manifest.json", manifest}, ZipFile{"manifest.sig", sig.dump()},
                                     ZipFile{"payload/dict.csv", dict}, ZipFile{"licenses/LICENSE.txt", license}}));
  return 0;
}
