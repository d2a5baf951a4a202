// The compiled part of Boost.URL for the controller's connection-file check.
#include <boost/url/src.hpp>
