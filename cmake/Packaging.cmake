# The Debian package of what `cmake --install` lays out (app/CMakeLists.txt): `cpack -G DEB` in a
# build folder makes mail-converter_<version>-<build number>_<architecture>.deb, which
# `apt install ./mail-converter_*.deb` installs with everything it needs and `apt remove
# mail-converter` removes whole. dpkg-shlibdeps names the packages of the libraries the program
# links (Qt, GMime, ICU, SQLite ...), and libcurl, libzip, libxml2 and libxslt are named, which it
# opens when it first uses the network, packs a folder into an archive or turns a page the HTML
# parser cannot take into text; the desktop's opener, which it only starts to show the help and
# the output, is recommended.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mail-converter)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "${MAILCONV_DISPLAY_NAME} developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Converts mail into Outlook PST files")
set(CPACK_PACKAGE_DESCRIPTION
    "${MAILCONV_DISPLAY_NAME} converts the mail of Apple Mail data folders, Thunderbird and Postbox profiles, mbox \
files and folders of EML files into Unicode PST files that Outlook opens, with a detailed log and a short report.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${MAILCONV_BUILD_NUMBER})
if(MAILCONV_SUPPORT_ADDRESS)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_VENDOR} <${MAILCONV_SUPPORT_ADDRESS}>")
else()
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_VENDOR} <mail-converter@localhost>")
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# These are opened when first used, so dpkg-shlibdeps does not see them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 | libcurl4t64, libzip4, libxml2, libxslt1.1")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
# Folders as Debian lays them out, whatever the umask of the one who builds the package.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                                WORLD_READ WORLD_EXECUTE)
include(CPack)
