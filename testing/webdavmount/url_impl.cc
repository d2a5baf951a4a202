// The compiled part of Boost.URL for the stand-in's gateway address.
#include <boost/url/src.hpp>
