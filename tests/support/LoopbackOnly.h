#pragma once

#include <string>

// Test traffic stays on this machine: names that must not resolve are ones the resolver library
// refuses by itself, without asking a name server.
namespace vlxtest {

// A first label longer than the 63 characters a DNS label may hold: getaddrinfo answers
// "not found" at once and sends no query.
inline std::string UnresolvableHost() { return std::string(64, 'x') + ".invalid"; }

// Dotted numbers that are no IPv4 address, again with an over-long label so that the
// name-service fallback refuses them locally.
inline std::string MalformedNumericHost() { return "1.2.3." + std::string(64, '4'); }

}  // namespace vlxtest
