/*
 * Turns a status or result into text for assertion messages, runs one carrier task on an event
 * loop made just for it, and supplies a shared realm and wall times given in milliseconds.
 */
#ifndef COMPANION_E2EE_CSPLINKRUNTIME_IDENTITY_FIXTURE_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_IDENTITY_FIXTURE_H_

// Helpers of the tests of the package's trust, time and identity steps.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>

#include "companion-e2ee/cspcarrier/test_support.h"
#include "companion-e2ee/cspidentity/realm.h"
#include "companion-e2ee/csplinkruntime/package_fixture.h"

namespace csplinkruntime::testing {

inline std::string Said(const base::Status& s) { return s ? "ok" : s.error().Message(); }
template <typename T>
std::string Said(const base::Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

template <typename T>
T Run(cspcarrier::Task<T> task) {
  boost::asio::io_context io;
  return cspcarrier::RunTask(io, std::move(task));
}

inline const cspidentity::Realm kRealm("tw-test");

// The conversion is dereferenced unchecked, so `ms` must be a time that WallTimeOfMS accepts.
inline continuous::WallTime AtPackageMS(uint64_t ms) { return *continuous::WallTimeOfMS(ms); }

}  // namespace csplinkruntime::testing

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_IDENTITY_FIXTURE_H_
