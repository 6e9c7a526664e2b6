// The node's URL as log lines show it.
#include "rpc/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvn {
namespace {

TEST(RedactUrl, HidesOnlyThePassword) {
    struct Case {
        std::string url;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:8332/", "http://127.0.0.1:8332/"},
        {"http://user:secret@host:8332/", "http://user:***@host:8332/"},
        {"http://user:secret@host:8332", "http://user:***@host:8332"},
        {"http://user:se:cr@et@host/wallet/x?y=1#z", "http://user:***@host/wallet/x?y=1#z"},
        {"HTTPS://u:p@[::1]:8332/", "HTTPS://u:***@[::1]:8332/"},
        {"http://user@host:8332/", "http://user@host:8332/"},
        {"http://user:@host/", "http://user:@host/"},
        {"http://:pw@host/", "http://:***@host/"},
        {"user:secret@host:8332", "user:***@host:8332"},
        {"host:8332/path/a:b@c", "host:8332/path/a:b@c"},
        {"http://host/path?u=a:b@c", "http://host/path?u=a:b@c"},
        // Forms libcurl reads as credentials although a hand-written parser may not.
        {"http:/user:secret@host:8332/", "http:/user:***@host:8332/"},
        {"http:///user:secret@host:8332/", "http:///user:***@host:8332/"},
        {"http:user:pw@host/", "http:***@host/"},  // libcurl's user is "http"
        {"http://u:p%41ss@h/", "http://u:***@h/"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(redact_url(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace qvn
