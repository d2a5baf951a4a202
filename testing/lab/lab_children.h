#ifndef TESTING_LAB_LAB_CHILDREN_H_
#define TESTING_LAB_LAB_CHILDREN_H_

// The servers tw-lab-servers runs as its children: each one's lines passed on under its name, a
// wait for the line that says it serves, and its stop; and the one event that ends the lab.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"
#include "testing/nativestream/child_process.h"

namespace labservers {

// One line of tw-lab-servers' own.
void Say(std::string_view line);

// What ends the lab, first reason wins: the end of standard input or a stop signal, which are
// expected, or a server that ended by itself, which is not.
class StopEvent {
 public:
  void Set(std::string why, bool expected = true);
  // Blocks until a reason is set; then it.
  std::string Wait();
  bool Expected();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> why_;
  bool expected_ = false;
};

class Child {
 public:
  enum class Stopping { kCloseInput, kTerminate };

  // `stop` is told when the child ends before Stop was called. The child gets the descriptors
  // `inherit` names as (this process's, the child's).
  static base::Result<std::unique_ptr<Child>> Start(std::string name, std::vector<std::string> argv,
                                                    std::vector<std::string> env, Stopping stopping,
                                                    StopEvent& stop,
                                                    std::vector<std::pair<int, int>> inherit = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Until a line of its standard output begins with `prefix`; the failure names the child, the
  // line and the end of its standard error.
  base::Status WaitForLine(const std::string& prefix, std::chrono::milliseconds bound);
  // The first line of its standard output that begins with `prefix`, without its line feed.
  std::string LineBeginning(const std::string& prefix);
  // Closes its standard input or sends SIGTERM, as it stops, and waits at most `bound` before it
  // is killed; true when it exited with status 0.
  bool Stop(std::chrono::milliseconds bound);
  const std::string& name() const { return name_; }

 private:
  Child() = default;
  void Forward(bool stdout_lines);

  std::string name_;
  Stopping stopping_ = Stopping::kCloseInput;
  StopEvent* stop_ = nullptr;
  std::unique_ptr<nativestream::ChildProcess> process_;
  std::mutex mu_;
  std::condition_variable printed_cv_;
  size_t printed_out_ = 0;  // bytes of standard output passed on
  bool stopping_now_ = false;
  std::thread out_, err_;
};

}  // namespace labservers

#endif  // TESTING_LAB_LAB_CHILDREN_H_
