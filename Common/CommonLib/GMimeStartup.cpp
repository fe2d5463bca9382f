#include "Common/CommonLib/GMimeStartup.h"

#include <gmime/gmime.h>

#include <initializer_list>

void InitializeGMime() {
  g_mime_init();
  GMimeParserOptions* options = g_mime_parser_options_get_default();
  g_mime_parser_options_set_address_compliance_mode(options, GMIME_RFC_COMPLIANCE_LOOSE);
  g_mime_parser_options_set_rfc2047_compliance_mode(options, GMIME_RFC_COMPLIANCE_LOOSE);
  g_mime_parser_options_set_parameter_compliance_mode(options, GMIME_RFC_COMPLIANCE_LOOSE);
  g_mime_parser_options_set_allow_addresses_without_domain(options, TRUE);
  // GLib makes a class when the first object of its type is made, under locks of its own that
  // ThreadSanitizer does not see. The parts and addresses that a parse makes are told apart by
  // type checks inlined into this program, which read their classes: made here, before any other
  // thread runs, those classes are there for every thread, plainly for the tool as well.
  for (const GType type : {GMIME_TYPE_MESSAGE, GMIME_TYPE_PART, GMIME_TYPE_TEXT_PART, GMIME_TYPE_MULTIPART,
                           GMIME_TYPE_MULTIPART_SIGNED, GMIME_TYPE_MULTIPART_ENCRYPTED, GMIME_TYPE_MESSAGE_PART,
                           GMIME_TYPE_MESSAGE_PARTIAL, GMIME_TYPE_APPLICATION_PKCS7_MIME, INTERNET_ADDRESS_TYPE_MAILBOX,
                           INTERNET_ADDRESS_TYPE_GROUP}) {
    g_type_class_ref(type);
  }
}
