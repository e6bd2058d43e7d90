/*
 * Keeps reading the command line apart from running it, so that the options can be parsed without
 * publishing anything. parsePublishOptions yields either a PublishOptions or an error text, and
 * runPublish calls it, publishes and prints. Because a request for help travels as an error, a
 * caller of the parser alone must compare the text with "help" before treating it as a mistake;
 * runPublish does so and returns 0 for it.
 */
#pragma once
// The command line of quillmere-dist publish.

#include <string>
#include <vector>

#include "base/result.h"
#include "publish.h"

namespace quilldist {

// Printed to standard output for help and, after the error message, to standard error for a bad
// command line. Neither place adds a line break, so the text must end with its own. The limits it
// quotes are held elsewhere: the least --keep of 2 in parsePublishOptions and the default of 3 in
// PublishOptions, so a change there needs one here.
inline constexpr const char* kPublishUsage =
    "usage: quillmere-dist publish --release DIR --out SITE\n"
    "                      (--cert FILE --key FILE | --plain-http)\n"
    "                      [--listen [ADDR:]PORT] [--server-name NAME] [--no-http2] [--keep N]\n"
    "                      [--max-per-client N] [--reload [--nginx PROGRAM]\n"
    "                      [--nginx-prefix DIR] [--nginx-conf FILE]] [--quiet]\n"
    "  --release DIR        folder with versions.json, the six component .exe files and, when\n"
    "                       signed, their .exe.sig files\n"
    "  --out SITE           the site folder: releases/ and quillmere.conf (include that file\n"
    "                       in nginx's http block)\n"
    "  --cert FILE          PEM certificate chain of the origin (server certificate first)\n"
    "  --key FILE           PEM private key of that certificate\n"
    "  --plain-http         serve plain HTTP, for a cache in front that speaks TLS to players\n"
    "                       (listen on an address that only the cache reaches)\n"
    "  --no-http2           offer HTTP/1.1 only on TLS (by default the site also offers HTTP/2,\n"
    "                       which lets an update from chunks keep many requests in flight on\n"
    "                       one connection); a plain-HTTP site is HTTP/1.1 either way\n"
    "  --listen [ADDR:]PORT nginx listen address (default 443)\n"
    "  --server-name NAME   nginx server_name (default _)\n"
    "  --keep N             published releases kept, the new one included (default 3, at\n"
    "                       least 2 so that requests begun before a reload find their files)\n"
    "  --max-per-client N   requests in progress from one client address (default 16)\n"
    "  --reload             check nginx's configuration (nginx -t) and reload it\n"
    "                       (nginx -s reload); on a failed check the previous site\n"
    "                       configuration is put back\n"
    "  --nginx PROGRAM      nginx program for --reload (default nginx)\n"
    "  --nginx-prefix DIR   passed to nginx as -p DIR\n"
    "  --nginx-conf FILE    passed to nginx as -c FILE\n"
    "  --quiet              print nothing on success (no progress, no summary; warnings\n"
    "                       still go to standard error)\n";

// Reads the publish command line (args[0] is the program, args[1] "publish"). "--help" gives the
// error text "help".
quill::Result<PublishOptions> parsePublishOptions(const std::vector<std::string>& args);

// Runs the publish command; returns the exit status.
int runPublish(const std::vector<std::string>& args);

}  // namespace quilldist
