#include "companion-e2ee/cspcarrier/configured_tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cspcarrier {

namespace {

// The ciphertext read from the connection beneath and not yet taken by OpenSSL.
struct tlsInput {
  std::vector<uint8_t> data;
  size_t at = 0;
  size_t held = 0;
};

// OpenSSL's input is read straight out of the buffer the connection beneath was read into.
int ReadInput(BIO* bio, char* out, size_t size, size_t* read) {
  auto* input = static_cast<tlsInput*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const size_t n = std::min(size, input->held - input->at);
  *read = n;
  if (n == 0) {
    BIO_set_retry_read(bio);
    return 0;
  }
  std::copy_n(input->data.data() + input->at, n, out);
  input->at += n;
  return 1;
}

long ControlInput(BIO* bio, int command, long, void*) {
  auto* input = static_cast<tlsInput*>(BIO_get_data(bio));
  if (command == BIO_CTRL_PENDING) return static_cast<long>(input->held - input->at);
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int CreateInput(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* InputMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls input");
    if (m != nullptr) {
      BIO_meth_set_read_ex(m, ReadInput);
      BIO_meth_set_ctrl(m, ControlInput);
      BIO_meth_set_create(m, CreateInput);
    }
    return m;
  }();
  return method;
}

// OpenSSL reads its input out of the buffer the connection beneath was read into and writes its
// output to a memory buffer that Write sends: a read of the connection takes as much ciphertext
// as has arrived, and one Read hands out every record that ciphertext holds. Asio's TLS stream fed
// OpenSSL one record per read of the layer beneath, each a round of the event loop, which made a
// bulk download a fraction of what the machine can decrypt.
class ConfiguredTlsConnection final : public ConfiguredTls {
 public:
  explicit ConfiguredTlsConnection(ConnectionPtr inner) : inner_(std::move(inner)) {}
  ~ConfiguredTlsConnection() override {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
  }
  ConfiguredTlsConnection(const ConfiguredTlsConnection&) = delete;
  ConfiguredTlsConnection& operator=(const ConfiguredTlsConnection&) = delete;

  base::Status Setup(const Configure& configure) {
    context_ = SSL_CTX_new(TLS_client_method());
    if (context_ == nullptr) return base::Fail(ErrTransportUnavailable);
    SSL_CTX_set_options(context_, SSL_OP_NO_COMPRESSION);
    ssl_ = SSL_new(context_);
    if (ssl_ == nullptr) return base::Fail(ErrTransportUnavailable);
    const BIO_METHOD* input = InputMethod();
    BIO* in = input != nullptr ? BIO_new(input) : nullptr;
    BIO* out = BIO_new(BIO_s_mem());
    if (in == nullptr || out == nullptr) {
      BIO_free(in);
      BIO_free(out);
      return base::Fail(ErrTransportUnavailable);
    }
    BIO_set_data(in, &input_);
    // An empty buffer asks for more instead of reporting the end: the end is the connection's.
    BIO_set_mem_eof_return(out, -1);
    SSL_set_bio(ssl_, in, out);
    out_ = out;
    // A read never has to send anything for the session to go on, so that only Write writes to
    // the connection beneath, and a Read and a Write in progress together never write at once.
    // What a read leaves to send (an answer to a key update) goes out with the next write.
    SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
    SSL_set_connect_state(ssl_);
    return configure(context_, ssl_);
  }

  Task<base::Status> Handshake(const base::Context& ctx, const Check& check) {
    base::Subscription closing = CloseWhenDone(ctx, *inner_);
    bool done = false;
    while (!done) {
      ERR_clear_error();
      int r = SSL_do_handshake(ssl_);
      done = r == 1;
      const int error = done ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      // Whatever OpenSSL has to say goes out first, an alert about a refused peer included.
      bool sent = co_await Flush();
      if (done || error != SSL_ERROR_WANT_READ || !sent || !co_await Fill()) break;
    }
    ERR_clear_error();
    closing.Reset();
    if (!done || ctx.Done()) co_return base::Fail(ErrTransportUnavailable);
    if (check && !check(ssl_)) co_return base::Fail(ErrTransportUnavailable);
    co_return base::Ok();
  }

  SSL* native() override { return ssl_; }
  Executor executor() override { return inner_->executor(); }

  Task<base::IoResult> Read(base::MutableByteSpan out) override {
    if (out.empty()) co_return base::IoResult{};
    size_t filled = 0;
    for (;;) {
      if (closed_) co_return base::IoResult{static_cast<int64_t>(filled), ErrClosed};
      ERR_clear_error();
      size_t n = 0;
      int r = SSL_read_ex(ssl_, out.data() + filled, out.size() - filled, &n);
      if (r == 1) {
        filled += n;
        if (filled == out.size()) break;
        continue;
      }
      const int error = SSL_get_error(ssl_, r);
      // What is decrypted goes up at once; only an empty read waits for the network.
      if (error == SSL_ERROR_WANT_READ && filled == 0 && co_await Fill()) continue;
      if (error == SSL_ERROR_WANT_READ && filled > 0) break;
      // An error beside decrypted bytes waits for the next read, which meets it again.
      if (filled > 0) break;
      co_return base::IoResult{0, ErrorOf(error, "read tls")};
    }
    co_return base::IoResult{static_cast<int64_t>(filled), std::nullopt};
  }

  Task<base::IoResult> Write(base::ByteSpan data) override {
    if (closed_) co_return base::IoResult{0, ErrClosed};
    size_t written = 0;
    while (written < data.size()) {
      // A memory buffer takes whole records, so a write ends only on an error; a slice at a time
      // keeps the ciphertext held at once small.
      const size_t slice = std::min(kSlice, data.size() - written);
      ERR_clear_error();
      size_t n = 0;
      if (SSL_write_ex(ssl_, data.data() + written, slice, &n) != 1) {
        const int error = SSL_get_error(ssl_, 0);
        co_return base::IoResult{static_cast<int64_t>(written), ErrorOf(error, "write tls")};
      }
      if (!co_await Flush()) {
        co_return base::IoResult{static_cast<int64_t>(written),
                                 ErrorOf(SSL_ERROR_SYSCALL, "write tls")};
      }
      written += n;
    }
    co_return base::IoResult{static_cast<int64_t>(written), std::nullopt};
  }

  Task<base::Status> CloseWrite() override { co_return base::Fail(ErrTransportUnavailable); }

  base::Status Close() override {
    closed_ = true;
    return inner_->Close();
  }

  std::optional<Address> LocalAddress() override { return inner_->LocalAddress(); }
  std::optional<Address> RemoteAddress() override { return inner_->RemoteAddress(); }
  base::Status SetReadDeadline(std::optional<TimePoint> deadline) override {
    return inner_->SetReadDeadline(deadline);
  }
  base::Status SetWriteDeadline(std::optional<TimePoint> deadline) override {
    return inner_->SetWriteDeadline(deadline);
  }

 private:
  static constexpr size_t kSlice = 65536;
  // Each read of the connection beneath is a round of the event loop, and a deadline for the
  // carriers that keep one per read: a bulk download reads in blocks of many records.
  static constexpr size_t kInput = 262144;

  // Adds what has arrived on the connection beneath to OpenSSL's input; false once it fails,
  // with the failure kept for the error of the read.
  Task<bool> Fill() {
    if (pending_error_) {
      below_error_ = std::exchange(pending_error_, std::nullopt);
      co_return false;
    }
    // OpenSSL asks for more once it has taken everything held; what it may have left goes first.
    std::copy(input_.data.begin() + input_.at, input_.data.begin() + input_.held,
              input_.data.begin());
    input_.held -= std::exchange(input_.at, 0);
    base::IoResult r =
        co_await inner_->Read(base::MutableByteSpan(input_.data).subspan(input_.held));
    if (r.count > 0) {
      input_.held += static_cast<size_t>(r.count);
      pending_error_ = r.err;
      co_return true;
    }
    below_error_ = r.err ? *r.err : base::ErrEOF;
    co_return false;
  }

  // Writes everything OpenSSL has to send to the connection beneath; false once it fails.
  Task<bool> Flush() {
    for (;;) {
      const size_t pending = BIO_ctrl_pending(out_);
      if (pending == 0) co_return true;
      outgoing_.resize(pending);
      const int n = BIO_read(out_, outgoing_.data(), static_cast<int>(pending));
      if (n <= 0) co_return true;
      base::IoResult r =
          co_await inner_->Write(base::ByteSpan(outgoing_.data(), static_cast<size_t>(n)));
      if (r.err) {
        below_error_ = *r.err;
        co_return false;
      }
    }
  }

  // The error of the connection beneath passes through (a deadline, a close); the end of the
  // stream counts as such with or without a close alert, since every protocol above frames its
  // own end.
  base::Error ErrorOf(int ssl_error, const char* what) {
    const unsigned long queued = ERR_get_error();
    ERR_clear_error();
    if (closed_) return ErrClosed;
    if (below_error_ && !base::Is(*below_error_, base::ErrEOF)) return *below_error_;
    if (below_error_ || ssl_error == SSL_ERROR_ZERO_RETURN) return base::ErrEOF;
    const char* reason = queued != 0 ? ERR_reason_error_string(queued) : nullptr;
    return base::Error(std::string(what) + ": " + (reason ? reason : "tls failure"));
  }

  ConnectionPtr inner_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* out_ = nullptr;  // owned by ssl_
  tlsInput input_{.data = std::vector<uint8_t>(kInput)};
  std::vector<uint8_t> outgoing_;
  // The error that ended the connection beneath, and one it reported beside its last bytes.
  std::optional<base::Error> below_error_;
  std::optional<base::Error> pending_error_;
  std::atomic<bool> closed_ = false;
};

}  // namespace

Task<base::Result<std::unique_ptr<ConfiguredTls>>> SecureConfigured(
    const base::Context& ctx, ConnectionPtr connection, ConfiguredTls::Configure configure,
    ConfiguredTls::Check check) {
  if (!connection) co_return base::Fail(ErrTransportUnavailable);
  if (!configure || ctx.Done()) {
    (void)connection->Close();
    co_return base::Fail(ErrTransportUnavailable);
  }
  auto tls = std::make_unique<ConfiguredTlsConnection>(std::move(connection));
  bool secured = static_cast<bool>(tls->Setup(configure));
  if (secured) {
    base::Status handshake = co_await tls->Handshake(ctx, check);
    secured = static_cast<bool>(handshake);
  }
  if (!secured) {
    (void)tls->Close();
    co_return base::Fail(ErrTransportUnavailable);
  }
  co_return std::unique_ptr<ConfiguredTls>(std::move(tls));
}

}  // namespace cspcarrier
