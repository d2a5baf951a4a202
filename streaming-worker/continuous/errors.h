#ifndef STREAMING_WORKER_CONTINUOUS_ERRORS_H_
#define STREAMING_WORKER_CONTINUOUS_ERRORS_H_

#include "base/error.h"

namespace continuous {

// Every failure to capture, build or read an owned time; callers compare by identity.
inline const base::Error& ErrOwnedMediaTimeUnavailable =
    base::Sentinel("owned media time unavailable");

}  // namespace continuous

#endif  // STREAMING_WORKER_CONTINUOUS_ERRORS_H_
