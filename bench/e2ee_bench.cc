/*
 * Compares an end-to-end channel's seal and open with plain OpenSSL calls doing the same
 * encryption, base64 and decryption. The channel pair and the reference start from the same secret
 * and transcript. In each iteration the channel's frame supplies the sequence number and
 * associated data for the reference, so the channel has to run first. Time is summed separately
 * for the two sides, and a failure on either ends the run without counters.
 */
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/primitives/hkdf.h"
#include "companion-e2ee/e2ee/protocol.h"

namespace {

using Clock = std::chrono::steady_clock;

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// The controller-to-target key and nonce prefix, derived as the channel derives them, so that
// the reference encrypts under the very key the channel uses.
base::SecureBytes ControllerToTarget(const base::Bytes& secret, const base::Bytes& transcript) {
  // The transcript goes in twice: into the extract step and, after the label, into the expand
  // step's info. A change to the label or to this order gives another key.
  auto prk = primitives::HkdfSha512Extract(transcript, secret);
  constexpr std::string_view kLabel = "TW companion e2ee v1 controller to target";
  base::Bytes info(kLabel.begin(), kLabel.end());
  base::Append(info, transcript);
  // 36 bytes: 32 of AES-256 key, then 4 of nonce prefix.
  return *primitives::HkdfSha512Expand(prk, info, 36);
}

// OpenSSL alone on the same work: one context kept for the whole run, AES-256-GCM over the
// plaintext with the frame's associated data, standard base64 out and back in, and the opening.
class Reference {
 public:
  // Copies without checking lengths: `key` must be 32 bytes and `prefix` at most 12. The prefix
  // here is 4 bytes, leaving the other 8 for the sequence.
  Reference(base::ByteSpan key, base::ByteSpan prefix) : ctx_(EVP_CIPHER_CTX_new()) {
    std::copy(key.begin(), key.end(), key_);
    std::copy(prefix.begin(), prefix.end(), nonce_);
  }

  bool Run(const base::Bytes& plaintext, const std::string& aad, uint64_t sequence) {
    // Writes the sequence big-endian after the prefix: 258 puts 1 in `nonce_[10]` and 2 in
    // `nonce_[11]`.
    for (int i = 0; i < 8; ++i) nonce_[4 + i] = static_cast<uint8_t>(sequence >> (56 - 8 * i));
    sealed_.resize(plaintext.size() + 16);
    int n = 0, final_n = 0;
    EVP_CIPHER_CTX* c = ctx_.get();
    // A null output buffer marks the associated data, which must go in before the plaintext. The
    // tag can be read only after the final call and is stored straight behind the ciphertext.
    if (EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key_, nonce_) != 1 ||
        EVP_EncryptUpdate(c, nullptr, &n, reinterpret_cast<const uint8_t*>(aad.data()),
                          static_cast<int>(aad.size())) != 1 ||
        EVP_EncryptUpdate(c, sealed_.data(), &n, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(c, sealed_.data() + n, &final_n) != 1 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, sealed_.data() + plaintext.size()) != 1) {
      return false;
    }
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
    // terminating zero. For 65552 sealed bytes that is 21851 groups, 87404 characters and 1 more.
    text_.resize((sealed_.size() + 2) / 3 * 4 + 1);
    const int text_n = EVP_EncodeBlock(reinterpret_cast<uint8_t*>(text_.data()), sealed_.data(),
                                       static_cast<int>(sealed_.size()));
    decoded_.resize(text_.size());
    if (EVP_DecodeBlock(decoded_.data(), reinterpret_cast<const uint8_t*>(text_.data()), text_n) <
        0) {
      return false;
    }
    // The length comes from the plaintext because EVP_DecodeBlock counts padding as decoded bytes:
    // 87404 characters give 65553, one more than was sealed.
    const size_t body = plaintext.size();
    opened_.resize(body);
    // The tag has to be set before the final call, which is where it is checked; until that
    // succeeds the bytes in `opened_` are unauthenticated.
    return EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key_, nonce_) == 1 &&
           EVP_DecryptUpdate(c, nullptr, &n, reinterpret_cast<const uint8_t*>(aad.data()),
                             static_cast<int>(aad.size())) == 1 &&
           EVP_DecryptUpdate(c, opened_.data(), &n, decoded_.data(), static_cast<int>(body)) == 1 &&
           EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, decoded_.data() + body) == 1 &&
           EVP_DecryptFinal_ex(c, opened_.data() + n, &final_n) == 1;
  }

 private:
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> ctx_;
  uint8_t key_[32];
  uint8_t nonce_[12] = {};
  base::Bytes sealed_;
  std::string text_;
  base::Bytes decoded_;
  base::Bytes opened_;
};

// Seal on the controller and Open on the target of one channel pair, frame by frame, beside the
// reference on the same plaintext, key and associated data in the same loop; `ratio` is our
// bytes per second over the reference's.
void BM_E2eeChannelSealOpen(benchmark::State& state) {
  const base::Bytes secret(32, 0x11);
  const base::Bytes transcript(64, 0x22);
  auto controller = e2ee::deriveChannel(secret, transcript, true);
  auto target = e2ee::deriveChannel(secret, transcript, false);
  if (!controller || !target ||
      !(*controller)->BindSessionForDuration("bench-session", {"exec"}, std::chrono::hours(8)) ||
      !(*target)->BindSessionForDuration("bench-session", {"exec"}, std::chrono::hours(8))) {
    state.SkipWithError("channel pair unavailable");
    return;
  }
  const base::SecureBytes material = ControllerToTarget(secret, transcript);
  // Splits the 36 derived bytes into the 32-byte key and the 4-byte prefix.
  Reference reference(base::ByteSpan(material).first(32), base::ByteSpan(material).subspan(32));
  const base::Bytes plaintext(static_cast<size_t>(state.range(0)), 0x5a);
  const int64_t deadline = 4102444800000;

  Clock::duration ours{};
  Clock::duration theirs{};
  for (auto _ : state) {
    auto start = Clock::now();
    auto frame = (*controller)->Seal("bench-request", "exec", deadline, plaintext);
    if (!frame) {
      state.SkipWithError(("seal: " + frame.error().Message()).c_str());
      break;
    }
    auto opened = (*target)->Open(*frame);
    if (!opened || opened->size() != plaintext.size()) {
      state.SkipWithError("open failed");
      break;
    }
    ours += Clock::now() - start;

    // Built between the two timed parts, so its cost counts for neither side.
    const std::string aad = e2ee::AssociatedData(*frame);
    start = Clock::now();
    if (!reference.Run(plaintext, aad, frame->Sequence)) {
      state.SkipWithError("reference failed");
      break;
    }
    theirs += Clock::now() - start;
  }
  if (state.error_occurred()) return;
  using us = std::chrono::duration<double, std::micro>;
  const double iterations = static_cast<double>(state.iterations());
  state.counters["ours_us"] = us(ours).count() / iterations;
  state.counters["openssl_us"] = us(theirs).count() / iterations;
  // Times are inverted to compare throughput: 100 us for OpenSSL and 125 us for the channel give
  // 0.8.
  state.counters["ratio"] = us(theirs).count() / us(ours).count();
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// Plaintexts of 65536 and 524288 bytes, to show how the ratio changes with size.
BENCHMARK(BM_E2eeChannelSealOpen)->Arg(64 << 10)->Arg(512 << 10)->Unit(benchmark::kMicrosecond);

}  // namespace
