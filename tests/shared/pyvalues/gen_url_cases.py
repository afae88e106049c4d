#!/usr/bin/python3
"""Writes url_cases.json: expected results of url_normalize (url-normalize
1.4.3) and urllib.parse.quote_plus for the C++ table tests.

Run with Debian's interpreter from the repository root:
    /usr/bin/python3 tests/shared/pyvalues/gen_url_cases.py

The target behaviour is url-normalize 1.4.3 on CPython 3.10. Debian's
interpreter is newer; its urlsplit additionally requires a scheme to begin
with an ASCII letter and validates bracketed hosts. The shim below is
CPython 3.10.13's urlsplit (without its result cache) so that the table
holds 3.10's answers; 3.11's wording of the integer-digits limit error is
changed back to 3.10's.

One JSON object per line, ASCII only:
  {"in": [[text, repeat], ...], "out": text}            result
  {"in": ..., "out_len": n, "out_sha256": hex}          long result
  {"in": ..., "error": text}                            exception text
  {"quote_plus": text, "safe": text, "out": text}
"""
import hashlib
import json
import os
import sys
import urllib.parse as up

import url_normalize.tools as tools
from url_normalize import url_normalize


def urlsplit_310(url, scheme="", allow_fragments=True):
    url, scheme, _coerce_result = up._coerce_args(url, scheme)
    url = url.lstrip(up._WHATWG_C0_CONTROL_OR_SPACE)
    scheme = scheme.strip(up._WHATWG_C0_CONTROL_OR_SPACE)
    for b in up._UNSAFE_URL_BYTES_TO_REMOVE:
        url = url.replace(b, "")
        scheme = scheme.replace(b, "")
    netloc = query = fragment = ""
    i = url.find(":")
    if i > 0:
        for c in url[:i]:
            if c not in up.scheme_chars:
                break
        else:
            scheme, url = url[:i].lower(), url[i + 1:]
    if url[:2] == "//":
        netloc, url = up._splitnetloc(url, 2)
        if (("[" in netloc and "]" not in netloc) or
                ("]" in netloc and "[" not in netloc)):
            raise ValueError("Invalid IPv6 URL")
    if allow_fragments and "#" in url:
        url, fragment = url.split("#", 1)
    if "?" in url:
        url, query = url.split("?", 1)
    up._checknetloc(netloc)
    return _coerce_result(up.SplitResult(scheme, netloc, url, query, fragment))


if sys.version_info[:2] != (3, 10):
    tools.urlsplit = urlsplit_310


def runs(*parts):
    return [[p, n] for p, n in parts]


C = []  # (parts) inputs for url_normalize


def add(*texts):
    for t in texts:
        C.append(runs((t, 1)))


def add_runs(*parts):
    C.append(runs(*parts))


# Pairs of the endpoint construction.
add("example.com/api/users/{integer}", "Example.COM/api/users/{integer}",
    "example.com./a//b/", "example.com/a/./b/../c", "example.com:443/a",
    ":8443", "api.example.com/a%2Fb", "api.example.com", "bücher.de/x",
    "example.com/%7euser", "example.com/a%3Fb", "example.com/a?b",
    "example.com/utm_source=x&y", "[::1]/x", "ab:80/x", "a..b.com/x",
    "x" * 64 + ".com/x", "example.com:²/x")
add("http://waf.example.com/vx-api//attack",
    "http://waf.example.com/vx-api/" + "/v2/get_tessel_settings",
    "http://waf.example.com/vx-api" + "/get_schemix_",
    "https://10.0.0.5:8443/vx-api/" + "/stats/v1/set_request",
    "http://HTTP://X:80/Y/vx-api/", "http://NONE/vx-api/",
    "http://waf.example.com:80/prefix/vx-api-v2/" + "/attack",
    "https://data.example.net/vx/ml/dataset/get_bl_uri",
    "http://127.0.0.1:5000/vx-api/set_event")
# Schemes.
add("", "-", "/just/a/path", "/a/../../b", "//example.com/x", "//a:80/x",
    "mailto:user@Example.com", "MAILTO:User@Example.COM", "ftp://Example.com:21/a",
    "ws://h:80/", "wss://h:443/", "gopher://h:70", "news://h:119/x",
    "telnet://h:23", "snews://h:563/", "foo://h:12/x", "foo://h:abc/x",
    "foo://h/x/../y", "HTTP://EXAMPLE.COM", "http:foo", "http:/foo",
    "http:///foo", "http://", "https://", "git+ssh://h/x/./y",
    "a.b-c+d://h/x", "1a://h/x/../y", "+a://h/x/../y", "9.io:80/a/../b",
    "localhost:8080/x", "host:8080", "a.io:80/x", "urn:isbn:123",
    "file:///etc/../passwd", "file://localhost/a/../b", "data:text/plain,a b",
    "svn+ssh://Host/p", "imap://h:143/", "x:", ":", "::", "a:b:c")
# Shebang fragments, tracking parameters, trailing characters, white space.
add("example.com/#!/page", "example.com/a#!b?c=1", "example.com/#!",
    "example.com/?utm_source=google&b=2", "example.com/?a=1&utm_source=google",
    "example.com/?utm_source=&a=1", "example.com/?xutm_source=1&a",
    "example.com/?utm_source=a", "example.com/?utm_source=a&&",
    "utm_source=x.com/a", "example.com/utm_source=a/utm_source=b&c",
    "example.com/x?", "example.com/x?&&", "example.com/x ",
    "example.com/x? & ", " example.com", "\texample.com/a\tb\nc\r",
    "example.com/a b", "\u3000example.com", "example.com\u3000",
    "\x01:x", "\x01example.com", "\x00", "\x85example.com\xa0",
    "example.com/a\x01b\x7f")
# Hosts.
add("EXAMPLE.com.", "..example.com..", "ex ample.com", "ex%41mple.com",
    "xn--bcher-kva.de", "XN--BCHER-KVA.DE", "BÜCHER.DE", "straße.de",
    "ＡＢＣ.com", "bücher。de", "bücher．de", "bücher｡de/x", "bücher.de。",
    "İstanbul.com", "ΣΑΣ.gr", "\u212a.com", "a\u00adb.com", "ü.\u00ad.com",
    "\u00ad.com", "。", "ü。", "xn--ü.de", "ab\u0627.com", "\u0627\u0644.com",
    "\u0627b\u0627.com", "\u0627b.com", "a\ue000.com", "a\u2ff0.com",
    "a\ufffd.com", "a\u1680b.com", "a\u200bb.com", "a\U000e0001b.com",
    "\u0430" * 59 + ".com", "\u0430" * 60 + ".com", "ü" + "x" * 54 + ".de",
    "ü" + "x" * 60 + ".de", "x" * 63 + ".com", "x" * 64,
    "a." + "x" * 63, "a." + "x" * 64, "ü..de", "ü.de..", "日本語.jp",
    "例え.テスト", "a_b.com", "a%2fb.com", "[v1.x]/a", "\u00e9.\u00c9.com",
    "ｅｘａｍｐｌｅ.com", "a\u0301.com", "mañana.com", "ǅ.com",
    "\U0001f600.com", "ab\u05d0.com", "\uf951.com", "\u1100\u1161\u11a8.com",
    "\u2460.com", "x\u0307\u0323.com", "a\u0316\u1dc0\u0301.com", "\u0958.com",
    "\u2adc.com", "\ufb1d.com", "ü.\u0627\u0628\u0661.com")
# User information.
add("user:pass@Example.com/", "@example.com", ":@example.com",
    "u@v@example.com", "user@EXAMPLE.com:80", "http://user@EXAMPLE.com:80/",
    "http://us%20er:p%40ss@h/", "http://Ü@h/", "http://a:b:c@h:d/")
# Ports.
add("example.com:80", "http://example.com:80", "http://example.com:0080",
    "http://example.com:", "http://example.com:abc", "http://example.com:٨٠",
    "http://example.com:８０/x", "http://example.com:99999999999999999999",
    "http://example.com:+80", "http://example.com: 80", "http://example.com:-1",
    "http://example.com:443", "https://example.com:80", "http://example.com:0")
add_runs(("example.com:", 1), ("1", 5000))
add_runs(("example.com:", 1), ("0", 4299), ("80", 1))
add_runs(("example.com:", 1), ("0", 4301), ("80", 1))
add_runs(("http://example.com:", 1), ("0", 4200), ("80/x", 1))
add_runs(("example.com:", 1), ("1", 5000), ("²", 1))
add_runs(("example.com:²", 1), ("1", 300))
add("http://a.com:\U0001d7d8/", "example.com:1²", "ü\x00b.com")
# Brackets and compatibility characters in the authority.
add("http://[::1]:80/x", "http://[::1/x", "http://::1]/x", "http://[abc]/",
    "http://[v1.x]/", "http://[::1]x/", "http://a\u2100b/", "http://a\uff03b/",
    "http://a\u2474b/", "http://\u00bd.com/")
# Paths.
add("example.com/Elf (Begriffsklärung)", "example.com/%zz%", "example.com/%",
    "example.com/%2", "example.com/a%20b+c", "example.com/%e2%82%ac",
    "example.com/%E2%82%41", "example.com/%ff%fe", "example.com/%ed%a0%80",
    "example.com/%f0%80%80%80", "example.com/%c0%af", "example.com/%f4%90%80%80",
    "example.com/%e0%80%af", "example.com/%f0%9f%98", "example.com/%C3é",
    "example.com/é%A9", "example.com/e\u0301", "example.com/%65%cc%81",
    "example.com/\U0001f600", "example.com/%F0%9F%98%80",
    "example.com/~a!$&'()*+,;=:@[]", "example.com/a\"<>\\^`{|}",
    "example.com/../../a", "example.com/a/b/..", "example.com/a/b/.",
    "example.com/a/..b/.c", "example.com/.", "example.com/..", "example.com//",
    "example.com/a//b//", "example.com/%2e%2e/a", "example.com/a%2fb",
    "example.com/a%00b", "example.com/a\x00b", "example.com/a%2F..%2Fb",
    "example.com/Å", "example.com/\u212b", "example.com/ﬁ", "example.com/%",
    "example.com/a%25b", "example.com/a%2525b", "example.com////a",
    "example.com/a/./../b/./", "example.com/a/b/../../..", "example.com/ü/../",
    "example.com/%7B%7d", "example.com/a;b=c/d")
# Queries and fragments.
add("example.com/?b=2&a=1", "example.com/?a=2&a=1", "example.com/?a",
    "example.com/?=", "example.com/?a=b=c", "example.com/?a=%26&b=%3D",
    "example.com/?q=a+b%20c", "example.com/?q=é", "example.com/?&&a=1",
    "example.com/?a=1&&b", "example.com/?Z=1&a=1&_=1", "example.com/?%7e=1",
    "example.com/?a=%zz", "example.com/?a=%ff", "example.com/?a=[]{}|",
    "example.com/?a=1#b", "example.com/?a=1&b=2#f?g=h", "example.com/?é=ü&e=u",
    "example.com/#frag", "example.com/#a b%20c~!", "example.com/#",
    "example.com/?#", "example.com/#a#b", "example.com/#é", "example.com/#%41%7e",
    "http://user:pa%20ss@EXAMPLE.com:8080/a/./b/?z=1&a=%7e#Frag",
    "http://de.wikipedia.org/wiki/Elf (Begriffsklärung)")
# Large inputs.
add_runs(("example.com/", 1), ("a/", 50000))
add_runs(("example.com/", 1), ("./", 100000), ("x", 1))
add_runs(("example.com/", 1), ("../", 50000))
add_runs(("example.com/?", 1), ("k=v&", 20000))
add_runs(("example.com/", 1), ("%41", 50000))
add_runs(("example.com/", 1), ("é", 30000))
add_runs(("a", 100000), (".com", 1))
add_runs(("ü", 100000), (".com", 1))
add_runs(("a.", 30000), ("com/x", 1))
add_runs(("example.com/", 1), ("utm_source=x&", 10000))
add_runs(("example.com/#!", 1), ("#!", 10000))


def expand(parts):
    return "".join(t * n for t, n in parts)


def url_record(parts):
    rec = {"in": parts}
    try:
        out = url_normalize(expand(parts))
    except Exception as e:  # noqa: BLE001 - every failure is a table entry
        # 3.11 reworded the integer-digits limit message.
        rec["error"] = str(e).replace("limit (4300 digits)", "limit (4300)")
        return rec
    if len(out) > 2000:
        rec["out_len"] = len(out)
        rec["out_sha256"] = hashlib.sha256(out.encode("utf-8")).hexdigest()
    else:
        rec["out"] = out
    return rec


Q = [("v/x y+~", ""), ("", ""), ("abc", ""), ("a b", ""), ("ü", ""), ("%", ""),
     ("a&b=c", ""), ("~._-", ""), ("\x00\x7f", ""), ("日本 語", ""),
     ("a/b c", "/"), ("a b", " "), ("a+b c", "+"), ("/%2F", "%/"),
     ("ÿ \U0001f600", "ü"), ("AZaz09", ""), ("!*'();:@&=+$,/?#[]", "")]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    lines = [json.dumps(url_record(p), ensure_ascii=True) for p in C]
    for text, safe in Q:
        lines.append(json.dumps({"quote_plus": text, "safe": safe,
                                 "out": up.quote_plus(text, safe)},
                                ensure_ascii=True))
    with open(os.path.join(here, "url_cases.json"), "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
