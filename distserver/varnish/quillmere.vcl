vcl 4.1;

# Varnish in front of the nginx site that `quillmere-dist publish --plain-http` writes: the
# configuration a game maker starts from (Varnish 7.1; see docs/serving.md, "Behind a cache"). TLS to
# players is the job of a proxy in front (nginx proxy_pass, or hitch).
#
# What the updater needs from the cache, and what Varnish's built-in rules would not do:
# - The site sends `Cache-Control: no-cache` on the release files, as the same name carries a new
#   file in each release. In HTTP that means "keep it, but ask the origin before each use";
#   Varnish's built-in rules read it as "never keep it", and then fetch the whole file from the
#   origin for every request, ranges included. Here each file is kept and revalidated on every
#   request with its validator (a 304 from the origin, no body), and ranges are served from what
#   the cache holds.
# - `POST /versions` announces the release: it always goes to the origin and is never kept.
# - Errors are never kept, so a file published a moment later is found at once.

backend origin {
    .host = "127.0.0.1";
    .port = "8080";
    .connect_timeout = 5s;
    .first_byte_timeout = 60s;
    .between_bytes_timeout = 60s;
}

sub vcl_recv {
    if (req.method != "GET" && req.method != "HEAD") {
        # POST /versions, and whatever else the origin refuses.
        return (pass);
    }
    if (req.url !~ "^/distribution-windows/quillmere/") {
        return (pass);
    }
    # The files are the same for every player: nothing of theirs makes a copy private.
    unset req.http.Cookie;
    unset req.http.Authorization;
    return (hash);
}

sub vcl_backend_response {
    if (bereq.url ~ "^/distribution-windows/quillmere/" && beresp.status == 200 &&
        (beresp.http.ETag || beresp.http.Last-Modified)) {
        # Fresh for a millisecond only, so that every request asks the origin (If-None-Match /
        # If-Modified-Since, made by Varnish from the copy it keeps), and kept for a week so that
        # a 304 reuses the copy. Not 0s: Varnish never looks up an object with no lifetime, and
        # would have nothing to revalidate. A new release has new validators: the origin sends
        # the new file, which replaces the old copy.
        set beresp.ttl = 1ms;
        set beresp.grace = 0s;
        set beresp.keep = 7d;
        return (deliver);
    }
    # Not kept (nor remembered as uncacheable): the next request asks the origin afresh.
    set beresp.ttl = 0s;
    set beresp.grace = 0s;
    set beresp.uncacheable = true;
    return (deliver);
}
