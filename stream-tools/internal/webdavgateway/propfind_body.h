#ifndef STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_PROPFIND_BODY_H_
#define STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_PROPFIND_BODY_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace webdavgateway {

// A property name: its namespace URI and local name.
struct PropertyName {
  std::string space;
  std::string local;
  friend bool operator==(const PropertyName&, const PropertyName&) = default;
};

// What a PROPFIND body asks for. An empty body means all properties.
struct PropfindBody {
  enum class Kind { kAllProp, kPropName, kProp };
  Kind kind = Kind::kAllProp;
  std::vector<PropertyName> props;
};

inline const base::Error& ErrInvalidPropfind = base::Sentinel("invalid propfind request body");

// Parses a PROPFIND request body, namespace-aware. Document type declarations are refused
// outright, so neither external nor internal entities are ever expanded. The caller bounds the
// body's size before it gets here.
base::Result<PropfindBody> ParsePropfindBody(std::string_view body);

}  // namespace webdavgateway

#endif  // STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_PROPFIND_BODY_H_
