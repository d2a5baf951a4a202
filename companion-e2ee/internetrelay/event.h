#ifndef COMPANION_E2EE_INTERNETRELAY_EVENT_H_
#define COMPANION_E2EE_INTERNETRELAY_EVENT_H_

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

namespace internetrelay {

// Something that happens once, fired from any thread, awaited by coroutines on one executor: a
// pair's end, a waiting registration's result, the server's close.
class Event : public std::enable_shared_from_this<Event> {
 public:
  static std::shared_ptr<Event> Create(const boost::asio::any_io_executor& executor);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Fire();
  bool Fired() const { return fired_.load(); }
  // Returns once fired, or when the awaiting operation is cancelled.
  boost::asio::awaitable<void> Wait();

 private:
  explicit Event(const boost::asio::any_io_executor& executor);
  std::atomic<bool> fired_{false};
  boost::asio::steady_timer timer_;
};

}  // namespace internetrelay

#endif  // COMPANION_E2EE_INTERNETRELAY_EVENT_H_
