// Readable gtest output for the manifest's values.
#pragma once

#include <ostream>

#include "manifest/content.h"

namespace ostrel::manifest {

// gtest finds PrintTo through argument-dependent lookup, so these overloads stay in the namespace
// of the values they print; inline lets more than one test file include them.
inline void PrintTo(Kind k, std::ostream* os) { *os << KindName(k); }
inline void PrintTo(const TableRows& t, std::ostream* os) { *os << t.Name << ": " << t.Rows; }
inline void PrintTo(const Content& c, std::ostream* os) { *os << c.ToJSON().dump(); }
inline void PrintTo(const Difference& d, std::ostream* os) {
  *os << "{what " << static_cast<int>(d.what) << ", table '" << d.Table << "', " << d.Recorded << " -> " << d.Found
      << ", '" << d.Detail << "'}";
}

}  // namespace ostrel::manifest
