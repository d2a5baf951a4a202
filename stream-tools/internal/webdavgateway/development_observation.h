#ifndef STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_DEVELOPMENT_OBSERVATION_H_
#define STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_DEVELOPMENT_OBSERVATION_H_

#include <cstdint>
#include <string>

namespace webdavgateway {

// One development report of a request: when it arrives (Status 0) and once it is answered.
struct DevelopmentObservation {
  std::string Method;
  int Status = 0;
  int Resource = 0;
  std::string Reason;
  int64_t BodyBytes = 0;
  int64_t ContentLength = -1;
  int64_t MetadataSize = -1;
  bool HasETag = false;
  bool HasModified = false;
  int ETagGeneration = 0;
  bool RequestCanceled = false;
  int64_t RequestedStart = -1;
  int64_t RequestedEnd = -1;
  int64_t ReturnedStart = -1;
  int64_t ReturnedEnd = -1;
  int64_t ReturnedTotal = -1;
};

}  // namespace webdavgateway

#endif  // STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_DEVELOPMENT_OBSERVATION_H_
