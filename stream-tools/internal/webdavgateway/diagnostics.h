#ifndef STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_DIAGNOSTICS_H_
#define STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_DIAGNOSTICS_H_

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace webdavgateway {

// The per-gateway tables of the development reports: resource numbers of URL paths and how often
// each resource's entity tag has changed.
class Diagnostics {
 public:
  // The number of `path`: 1 for the first path seen, 0 once 256 paths are numbered.
  int Resource(const std::string& path);
  // Advances the validator of `resource` with `etag` and returns its generation.
  int diagnosticValidatorGeneration(int resource, std::string_view etag);

 private:
  struct Validator {
    std::array<uint8_t, 32> digest{};
    int generation = 0;
  };
  std::mutex mu_;
  std::map<std::string, int, std::less<>> resources_;
  std::map<int, Validator> validators_;
};

// The method as reported: one of the methods a WebDAV client uses, else "OTHER".
std::string ClassifyMethod(std::string_view method);

inline constexpr size_t kMaxResources = 256;

}  // namespace webdavgateway

#endif  // STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_DIAGNOSTICS_H_
