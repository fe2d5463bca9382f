/*
 * Checks the process-wide parser defaults, first by reading them back and then through a parse
 * that depends on them. Neither test calls InitializeGMime itself; both need it to have run before
 * them.
 */
#include "Common/CommonLib/GMimeStartup.h"

#include <gtest/gtest.h>

#include "Common/CommonLib/testing/GMimeEnvironment.h"

namespace {

TEST(GMimeStartup, DefaultParserOptionsAreLoose) {
  GMimeParserOptions* options = g_mime_parser_options_get_default();
  EXPECT_EQ(g_mime_parser_options_get_address_compliance_mode(options), GMIME_RFC_COMPLIANCE_LOOSE);
  EXPECT_EQ(g_mime_parser_options_get_rfc2047_compliance_mode(options), GMIME_RFC_COMPLIANCE_LOOSE);
  EXPECT_EQ(g_mime_parser_options_get_parameter_compliance_mode(options), GMIME_RFC_COMPLIANCE_LOOSE);
  EXPECT_TRUE(g_mime_parser_options_get_allow_addresses_without_domain(options));
}

TEST(GMimeStartup, AnAddressWithoutADomainParsesWithTheDefaults) {
  // A null options argument makes GMime use its default options, the ones under test.
  InternetAddressList* list = internet_address_list_parse(nullptr, "Local User <postmaster>");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(internet_address_list_length(list), 1);
  InternetAddress* address = internet_address_list_get_address(list, 0);
  ASSERT_TRUE(INTERNET_ADDRESS_IS_MAILBOX(address));
  EXPECT_STREQ(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address)), "postmaster");
  EXPECT_STREQ(internet_address_get_name(address), "Local User");
  // The address is borrowed from the list, so releasing the list is enough.
  g_object_unref(list);
}

}  // namespace
