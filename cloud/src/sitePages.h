// Plain pages that stand in for the product's web site, so that every link of the sign-in screen
// leads somewhere real: sign-up (a form that creates the account through the auth service),
// password reset (the page a reset mail's link returns to), support, about (with its Terms of
// Service and Medical Disclaimer sections) and the page a confirmation link returns to.
#pragma once

#include "httpTypes.h"

namespace bc::cloud {

class AuthService;

// Whether the path is one of the site's pages.
bool isSitePage(const QString &path);
// The page (GET) or the answer to its form (POST); forms go to the auth service as the program's own
// requests would, with the server's public key.
HttpReply sitePage(const HttpRequest &req, const CloudConfig &cfg, AuthService &auth);

} // namespace bc::cloud
