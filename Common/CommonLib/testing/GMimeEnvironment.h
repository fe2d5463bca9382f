// Test support: GMime is initialised once for the whole test program, before the first test, and
// its default parser options are set as the application sets them at start-up (loose address,
// RFC 2047 and parameter compliance; addresses without a domain allowed).
// Include this header in every test file that uses GMime.
#pragma once

#include <gmime/gmime.h>
#include <gtest/gtest.h>

class GMimeEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    g_mime_init();
    GMimeParserOptions* options = g_mime_parser_options_get_default();
    g_mime_parser_options_set_address_compliance_mode(options, GMIME_RFC_COMPLIANCE_LOOSE);
    g_mime_parser_options_set_rfc2047_compliance_mode(options, GMIME_RFC_COMPLIANCE_LOOSE);
    g_mime_parser_options_set_parameter_compliance_mode(options, GMIME_RFC_COMPLIANCE_LOOSE);
    g_mime_parser_options_set_allow_addresses_without_domain(options, TRUE);
  }
  void TearDown() override { g_mime_shutdown(); }
};

inline testing::Environment* const kGMimeEnvironment = testing::AddGlobalTestEnvironment(new GMimeEnvironment);
