// The cookie jar: libcurl's cookie engine in a share handle, so that every transfer of a client
// sends and stores the same cookies; read back in the form a request would send them.
#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <sstream>

#include "base/text.h"
#include "relay/curl_url.h"
#include "relay/http_client.h"

namespace velloran::relay {

struct CookieJar::Locks {
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mu;
};

CookieJar::CookieJar() : locks_(std::make_unique<Locks>()) {
  ensureCurl();
  CURLSH* sh = curl_share_init();
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(sh, CURLSHOPT_USERDATA, locks_.get());
  curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void* p) {
    static_cast<Locks*>(p)->mu[d].lock();
  });
  curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data d, void* p) {
    static_cast<Locks*>(p)->mu[d].unlock();
  });
  share_ = sh;
}

CookieJar::~CookieJar() { curl_share_cleanup(static_cast<CURLSH*>(share_)); }

void CookieJar::setCookie(const std::string& url, const std::string& line) {
  // A cookie line with no domain is taken for the URL's host, as a response would set it.
  auto parts = parseUrl(url);
  if (!parts) return;
  std::string full = "Set-Cookie: " + line;
  if (base::toLowerASCII(line).find("domain=") == std::string::npos) full += "; domain=" + parts->host;
  // No CURLOPT_COOKIEFILE on these helper handles: they never transfer, and a cookie-file list
  // that is never loaded is never freed.
  CURL* e = curl_easy_init();
  curl_easy_setopt(e, CURLOPT_SHARE, share_);
  curl_easy_setopt(e, CURLOPT_COOKIELIST, full.c_str());
  curl_easy_cleanup(e);
}

std::vector<std::pair<std::string, std::string>> CookieJar::cookiesFor(const std::string& url) const {
  std::vector<std::pair<std::string, std::string>> out;
  auto parts = parseUrl(url);
  if (!parts) return out;
  const std::string path = [&] {
    CURLU* u = curl_url();
    curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
    char* p = nullptr;
    std::string res = "/";
    if (curl_url_get(u, CURLUPART_PATH, &p, 0) == CURLUE_OK) {
      res = p;
      curl_free(p);
    }
    curl_url_cleanup(u);
    return res;
  }();
  CURL* e = curl_easy_init();
  curl_easy_setopt(e, CURLOPT_SHARE, share_);
  curl_slist* list = nullptr;
  curl_easy_getinfo(e, CURLINFO_COOKIELIST, &list);
  const std::string host = base::toLowerASCII(parts->host);
  const time_t now = time(nullptr);
  for (curl_slist* l = list; l != nullptr; l = l->next) {
    // Netscape format: domain, tailmatch, path, secure, expires, name, value.
    std::vector<std::string> f;
    std::stringstream ss(l->data);
    std::string item;
    while (std::getline(ss, item, '\t')) f.push_back(item);
    if (f.size() == 6) f.emplace_back();  // an empty value
    if (f.size() < 7) continue;
    std::string domain = base::toLowerASCII(f[0]);
    if (domain.rfind("#httponly_", 0) == 0) domain = domain.substr(10);
    const bool tail = f[1] == "TRUE";
    if (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
    const bool domainOk = host == domain || (tail && host.size() > domain.size() &&
                                             host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
                                             host[host.size() - domain.size() - 1] == '.');
    const std::string& cpath = f[2];
    const bool pathOk = path.rfind(cpath, 0) == 0 &&
                        (path.size() == cpath.size() || cpath.back() == '/' || path[cpath.size()] == '/');
    const bool secureOk = f[3] != "TRUE" || parts->scheme == "https";
    const long long expires = std::atoll(f[4].c_str());
    if (domainOk && pathOk && secureOk && (expires == 0 || expires > now)) out.emplace_back(f[5], f[6]);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(e);
  return out;
}

std::string CookieJar::cookieValue(const std::string& url, const std::string& name) const {
  for (const auto& [k, v] : cookiesFor(url)) {
    if (k == name) return v;
  }
  return "";
}

}  // namespace velloran::relay
