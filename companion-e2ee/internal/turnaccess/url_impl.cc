// Boost.URL's compiled part, built once here for the TURN URL rule.
#include <boost/url/src.hpp>
