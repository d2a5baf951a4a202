// The one compiled copy of Boost.URL, which Debian ships as headers only.
#include <boost/url/src.hpp>
