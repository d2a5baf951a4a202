#ifndef STREAM_TOOLS_INTERNAL_FILETRANSFER_TIME_H_
#define STREAM_TOOLS_INTERNAL_FILETRANSFER_TIME_H_

// Record times belong to the file service's conventions, which the share clients read too.
#include "base/jsonrecord/record.h"
#include "stream-tools/internal/fileservice/time.h"

namespace filetransfer {

using fileservice::FormatTime;
using fileservice::ParseTime;
using fileservice::Time;

// A time member of a record, as the file service writes and reads it.
inline constexpr jsonrecord::TextForm<Time> kTimeForm{&FormatTime, &ParseTime};

}  // namespace filetransfer

#endif  // STREAM_TOOLS_INTERNAL_FILETRANSFER_TIME_H_
