/*
 * Times a secure channel sealing and opening a full-size payload against libsodium doing the same
 * work on equal-sized input. Both channel ends come from one key derivation, made once before the
 * loop, so set-up stays out of the figures. Each iteration runs the channel first and the raw
 * cipher second, adding to separate totals. A failed step reports its error and leaves the loop,
 * and no counters are then written.
 */
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>

#include "companion-e2ee/csplogin/key_schedule.h"
#include "companion-e2ee/csplogin/secure_channel.h"

namespace {

using Clock = std::chrono::steady_clock;

// The largest plaintext a secure frame carries: its payload fills the 64 KiB frame.
constexpr size_t kPlaintext = csplogin::kMaxSealablePlaintext;

// Seal on the agent's channel and open on the Companion's, beside libsodium's ChaCha20-Poly1305
// sealing and opening the same plaintext under an associated data of the channel's size, in the
// same loop; `ratio` is the raw AEAD's time over the channel's (throughput of ours over the
// reference).
void BM_SecureChannelSealOpen64KiB(benchmark::State& state) {
  if (sodium_init() < 0) {
    state.SkipWithError("libsodium initialisation failed");
    return;
  }
  const base::Bytes session_key(64, 0x5E), t(64, 0x54);
  const auto derived = csplogin::Derive(session_key, t);
  if (!derived) {
    state.SkipWithError(("derive the channel keys: " + derived.error().Message()).c_str());
    return;
  }
  // Both ends take the same `t` and derived keys and differ only in role, which lets the Companion
  // open what the agent seals.
  auto agent = csplogin::NewSecureChannel(csplogin::Role::kAgent, t, *derived);
  auto companion = csplogin::NewSecureChannel(csplogin::Role::kCompanion, t, *derived);
  if (!agent || !companion) {
    state.SkipWithError("make the agent's and the Companion's secure channels");
    return;
  }

  const base::Bytes plaintext(kPlaintext, 0xA5);
  const base::Bytes key(crypto_aead_chacha20poly1305_ietf_KEYBYTES, 0x4B);
  uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
  const base::Bytes ad(119, 0xAD);
  // Room for the plaintext and the tag that libsodium appends. These two buffers are made once and
  // reused, so the raw side's time has no allocation in it.
  base::Bytes ciphertext(kPlaintext + crypto_aead_chacha20poly1305_ietf_ABYTES);
  base::Bytes opened(kPlaintext);

  Clock::duration channel_time{};
  Clock::duration raw_time{};
  for (auto _ : state) {
    auto start = Clock::now();
    auto payload = (*agent)->Seal(plaintext);
    if (!payload) {
      state.SkipWithError(("seal: " + payload.error().Message()).c_str());
      break;
    }
    auto back = (*companion)->Open(*payload);
    if (!back) {
      state.SkipWithError(("open: " + back.error().Message()).c_str());
      break;
    }
    benchmark::DoNotOptimize(back->data());
    channel_time += Clock::now() - start;

    start = Clock::now();
    unsigned long long length = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(ciphertext.data(), &length, plaintext.data(),
                                              plaintext.size(), ad.data(), ad.size(), nullptr,
                                              nonce, key.data());
    // Decryption gets the whole buffer, tag included, with the nonce and associated data used to
    // seal; a mismatch in any of them gives a nonzero result.
    if (crypto_aead_chacha20poly1305_ietf_decrypt(opened.data(), &length, nullptr,
                                                  ciphertext.data(), ciphertext.size(), ad.data(),
                                                  ad.size(), nonce, key.data()) != 0) {
      state.SkipWithError("libsodium could not open what it sealed");
      break;
    }
    benchmark::DoNotOptimize(opened.data());
    raw_time += Clock::now() - start;
    ++nonce[0];
  }
  // Stops before the divisions below, as a failed run may have no time in its totals.
  if (state.error_occurred()) return;
  using us = std::chrono::duration<double, std::micro>;
  const double iterations = static_cast<double>(state.iterations());
  // Counts the plaintext once per iteration, though it is both sealed and opened.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPlaintext));
  state.counters["channel_us"] = us(channel_time).count() / iterations;
  state.counters["libsodium_us"] = us(raw_time).count() / iterations;
  // With 40 us for libsodium and 50 us for the channel, the ratio is 0.8.
  state.counters["ratio"] = us(raw_time).count() / us(channel_time).count();
}
BENCHMARK(BM_SecureChannelSealOpen64KiB)->Unit(benchmark::kMicrosecond);

}  // namespace
