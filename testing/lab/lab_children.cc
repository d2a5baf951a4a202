/*
 * Runs child processes and passes their output on line by line, one thread per stream, so that
 * lines from several children never mix within a line. Start launches the process and both
 * forwarding threads, WaitForLine blocks until a given line has been printed, and Stop ends the
 * process, then joins the threads. A child whose standard output ends before Stop was called sets
 * the shared StopEvent, which wakes whoever waits on it.
 */
#include "testing/lab/lab_children.h"

#include <cstdio>

namespace labservers {
namespace {

std::mutex say_mu;

void Print(std::string_view name, std::string_view line) {
  std::lock_guard lock(say_mu);
  std::printf("%.*s: %.*s\n", int(name.size()), name.data(), int(line.size()), line.data());
  std::fflush(stdout);
}

// The last lines of `text`, for a failure's message.
std::string Tail(const std::string& text, size_t lines = 5) {
  // A final line feed uses up one step: for "a\nb\n" and two lines, `at` goes 4, 3, 1, and the
  // result is "b\n".
  size_t at = text.size();
  while (lines-- > 0 && at > 0) {
    const size_t nl = text.rfind('\n', at - 1);
    at = nl == std::string::npos ? 0 : nl;
  }
  return text.substr(at == 0 ? 0 : at + 1);
}

}  // namespace

void Say(std::string_view line) { Print("tw-lab-servers", line); }

void StopEvent::Set(std::string why, bool expected) {
  std::lock_guard lock(mu_);
  if (why_) return;
  why_ = std::move(why);
  expected_ = expected;
  cv_.notify_all();
}

std::string StopEvent::Wait() {
  std::unique_lock lock(mu_);
  // The reason is never cleared, so a Set that came before this call returns at once.
  cv_.wait(lock, [&] { return why_.has_value(); });
  return *why_;
}

bool StopEvent::Expected() {
  std::lock_guard lock(mu_);
  return expected_;
}

base::Result<std::unique_ptr<Child>> Child::Start(std::string name, std::vector<std::string> argv,
                                                  std::vector<std::string> env, Stopping stopping,
                                                  StopEvent& stop,
                                                  std::vector<std::pair<int, int>> inherit) {
  std::unique_ptr<Child> child(new Child());
  child->name_ = std::move(name);
  child->stopping_ = stopping;
  child->stop_ = &stop;
  nativestream::ChildOptions options;
  options.argv = std::move(argv);
  options.env = std::move(env);
  options.inherit = std::move(inherit);
  auto started = nativestream::ChildProcess::Start(options);
  if (!started) return base::Fail(child->name_ + " did not start: " + started.error().Message());
  child->process_ = std::move(*started);
  // The threads keep this raw pointer, which stays valid when the unique_ptr moves; Stop joins
  // them before the object goes.
  Child* raw = child.get();
  child->out_ = std::thread([raw] { raw->Forward(true); });
  child->err_ = std::thread([raw] { raw->Forward(false); });
  return child;
}

Child::~Child() {
  if (process_) (void)Stop(std::chrono::seconds(5));
}

void Child::Forward(bool stdout_lines) {
  size_t printed = 0;
  const auto more = [&printed](const std::string& text) {
    return text.find('\n', printed) != std::string::npos;
  };
  // No bound of time: the wait ends with the child's stream.
  constexpr std::chrono::hours kForever{24 * 365};
  while (stdout_lines ? process_->WaitForStdout(more, kForever)
                      : process_->WaitForStderr(more, kForever)) {
    const std::string text = stdout_lines ? process_->Stdout() : process_->Stderr();
    // `printed` is the offset after the last line feed passed on. From "ab\ncd" this prints "ab"
    // and sets it to 3; "cd" waits for its line feed or the end of the stream.
    for (size_t nl; (nl = text.find('\n', printed)) != std::string::npos; printed = nl + 1) {
      std::string_view line(text.data() + printed, nl - printed);
      // The Companion names itself in its lines.
      if (line.starts_with(name_ + ": ")) line.remove_prefix(name_.size() + 2);
      Print(name_, line);
    }
    if (stdout_lines) {
      std::lock_guard lock(mu_);
      printed_out_ = printed;
      printed_cv_.notify_all();
    }
  }
  const std::string text = stdout_lines ? process_->Stdout() : process_->Stderr();
  if (printed < text.size()) Print(name_, std::string_view(text).substr(printed));
  if (!stdout_lines) return;
  std::lock_guard lock(mu_);
  // Stop sets the flag under the same mutex before it ends the process, so a requested stop is not
  // reported here.
  if (!stopping_now_) stop_->Set(name_ + " ended by itself", false);
}

base::Status Child::WaitForLine(const std::string& prefix, std::chrono::milliseconds bound) {
  const auto said = [&prefix](const std::string& text) {
    return text.starts_with(prefix) || text.find("\n" + prefix) != std::string::npos;
  };
  if (process_->WaitForStdout(said, bound)) {
    // Said once the line is passed on, so that what follows it comes after it.
    const std::string text = process_->Stdout();
    const size_t at = text.starts_with(prefix) ? 0 : text.find("\n" + prefix) + 1;
    const size_t end = text.find('\n', at);
    std::unique_lock lock(mu_);
    // `printed_out_` counts the line feed: for "ready\n", `end` is 5 and the wait ends at 6. A
    // line still without its line feed is not waited for.
    printed_cv_.wait_for(lock, bound,
                         [&] { return end == std::string::npos || printed_out_ > end; });
    return base::Ok();
  }
  return base::Fail(
      name_ + " did not say \"" + prefix + "\" before it ended or within " +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) +
      " s; the end of its standard error: " + Tail(process_->Stderr()));
}

std::string Child::LineBeginning(const std::string& prefix) {
  const std::string text = process_->Stdout();
  size_t at = text.starts_with(prefix) ? 0 : text.find("\n" + prefix);
  if (at == std::string::npos) return "";
  if (at != 0) ++at;
  // Without a line feed yet, the count is huge and substr stops at the end of the text.
  return text.substr(at, text.find('\n', at) - at);
}

bool Child::Stop(std::chrono::milliseconds bound) {
  {
    // Released before the joins below, because Forward takes this mutex as it finishes.
    std::lock_guard lock(mu_);
    stopping_now_ = true;
  }
  int status = 0;
  if (stopping_ == Stopping::kCloseInput) {
    process_->CloseStdin();
    status = process_->Wait(bound);
  } else {
    status = process_->Terminate(bound);
  }
  if (out_.joinable()) out_.join();
  if (err_.joinable()) err_.join();
  // The threads read through `process_`, so it goes only after the joins; the null pointer also
  // keeps the destructor from stopping again.
  process_.reset();
  Say(name_ + (status == 0 ? " stopped" : " stopped with status " + std::to_string(status)));
  return status == 0;
}

}  // namespace labservers
