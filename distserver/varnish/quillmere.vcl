vcl 4.1;

# Varnish in front of the nginx site that `quillmere-dist publish --plain-http` writes (Varnish 7.1;
# see docs/serving.md, "Behind a cache"). TLS to players is the job of a proxy in front (nginx
# proxy_pass, or hitch). Set the backend's address and the host name below; Varnish's built-in
# rules do the rest: the files at their content's address come with `max-age=31536000, immutable`
# and are kept and served, ranges included, from the cache's copy; the files that change in place
# (`no-cache`) are asked of the origin each time.

backend origin {
    .host = "127.0.0.1";
    .port = "8080";
}

sub vcl_recv {
    # The one host this cache serves, the name the players' updaters are built with: any other
    # name (or port) is refused here, so that no invented Host makes the origin send a file.
    if (regsub(req.http.host, ":[0-9]+$", "") != "dist.example.com") {
        return (synth(421));
    }
    set req.http.host = "dist.example.com";
    # The version answer announces the release: always asked of the origin, never kept.
    if (req.method == "POST" && req.url == "/versions") {
        return (pass);
    }
}
