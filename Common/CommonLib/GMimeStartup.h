// GMime's process-wide set-up. Every MIME parse of the process runs with GMime's default parser
// options, so the application sets them once at start-up, before any source is read, and the
// tests that parse MIME set them the same way.
#pragma once

// Initialises GMime (g_mime_init) and sets, in this order, on the default parser options: loose
// address compliance, loose RFC 2047 compliance, loose parameter compliance, and addresses without
// a domain allowed; then makes the classes of the MIME objects and addresses that a parse makes.
// REQUIRES: called on one thread before any other thread uses GMime.
void InitializeGMime();
