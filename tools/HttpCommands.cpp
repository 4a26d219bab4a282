// serve: the reference receiver behind HTTP on 127.0.0.1.
// upload: the host's upload cycle over real HTTP, with libcurl.

#include <curl/curl.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "ControllerFactory.h"
#include "HostCycle.h"
#include "LogAudit.h"
#include "Receiver.h"
#include "ToolSupport.h"
#include "Toolkit.h"

namespace Tools {

namespace {

// The most a chunk can be: the component takes a signed 32-bit size, and the
// tool never offers more than 64 MiB.
constexpr std::size_t kMaxRequestBody = 64u << 20;
// The component reads 10240 bytes of a reply; more is not kept.
constexpr std::size_t kMaxReplyKept = 1u << 20;
// Both sides share this name: PostOverHttp sends the tag under it and Serve looks the tag up under
// it.
constexpr char kContentTagHeader[] = "X-Content-Tag";

// A signal handler is handed no context, so the flag has to be global. The handler does nothing
// but store to it; the stopping itself is left to the watcher thread in Serve.
std::atomic<bool> gStopRequested{false};

extern "C" void OnStopSignal(int) { gStopRequested.store(true); }

// Installs the handlers for the life of the object and puts back what was there.
class StopSignals {
public:
    // The flag is cleared first, because a signal left over from an earlier Serve in the same
    // process would otherwise stop the new one at once.
    StopSignals() {
        gStopRequested.store(false);
        struct sigaction action {};
        action.sa_handler = OnStopSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGTERM, &action, &oldTerm_);
        sigaction(SIGINT, &action, &oldInt_);
    }
    ~StopSignals() {
        sigaction(SIGTERM, &oldTerm_, nullptr);
        sigaction(SIGINT, &oldInt_, nullptr);
    }
    // A copy would put the old handlers back a second time, perhaps while the first object still
    // needs its own.
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    struct sigaction oldTerm_ {};
    struct sigaction oldInt_ {};
};

// Ties curl_global_cleanup to a successful init. The object must outlive the easy handles, so
// Upload declares it before its handle and it is destroyed after it.
struct CurlGlobal {
    CurlGlobal() { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }
    ~CurlGlobal() {
        if (ok) curl_global_cleanup();
    }
    bool ok;
};

struct CurlEasyFree {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct CurlListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Write callback for libcurl, which takes a return value other than the full byte count as an
// error and aborts the transfer. A reply that is cut off at the limit therefore still reports all
// its bytes as taken.
std::size_t CollectReply(char* data, std::size_t size, std::size_t count, void* user) {
    std::string& reply = *static_cast<std::string*>(user);
    const std::size_t bytes = size * count;
    if (reply.size() < kMaxReplyKept) reply.append(data, std::min(bytes, kMaxReplyKept - reply.size()));
    return bytes;
}

// The content tag is the component's own text of decimal numbers and commas;
// anything else would not belong in a header line.
bool IsCleanTag(const std::string& tag) {
    // An empty tag passes, since the loop finds nothing to object to.
    for (const char c : tag)
        if (!((c >= '0' && c <= '9') || c == ',')) return false;
    return true;
}

PostResult PostOverHttp(CURL* curl, const std::string& url, std::span<const unsigned char> chunk,
                        const std::string& tag) {
    PostResult result;
    if (!IsCleanTag(tag)) {
        result.failure = "the content tag is not a list of numbers";
        return result;
    }
    std::unique_ptr<curl_slist, CurlListFree> headers;
    curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
    if (list) list = curl_slist_append(list, (std::string(kContentTagHeader) + ": " + tag).c_str());
    // No "Expect: 100-continue" round trip for chunks of a few kilobytes.
    if (list) list = curl_slist_append(list, "Expect:");
    headers.reset(list);
    if (!headers) {
        result.failure = "out of memory for the request headers";
        return result;
    }
    std::string reply;
    // Drops the options of the previous call, among them pointers to its reply and header list,
    // which no longer exist. The handle keeps its open connections, so the next chunk can reuse
    // one.
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl reads the chunk in place without copying it, so the caller's buffer must stay valid
    // until curl_easy_perform returns. The size is set explicitly because the body is binary:
    // without it the length would be taken up to the first zero byte.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(chunk.data()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(chunk.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectReply);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    // Keeps libcurl from using signals for its timeouts, which would affect the whole process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    const CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) {
        result.status = 1;
        result.failure = curl_easy_strerror(code);
        return result;
    }
    long http = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &http);
    // Redirects are not followed, so a 3xx answer counts as not delivered, just like 4xx and 5xx.
    if (http >= 200 && http <= 299) {
        // Every success delivered the chunk (204 No Content as well): sending
        // it again would duplicate its bundles at the server.
        result.status = 0;
        result.reply = std::move(reply);
    } else {
        // A chunk too large for the server is the host's chunk-size status,
        // which makes the component give up that chunk instead of offering
        // it again.
        result.status = http == 413 ? VXUPDATE_ERROR_UPLOAD_CHUNK_SIZE : static_cast<LONG>(http > 0 ? http : 1);
        // PostResult wants a one-line reason, so only the first line of the body is kept. A 503
        // with the body "stopping\n" gives status 503 and "HTTP 503: stopping".
        std::string line = reply.substr(0, reply.find('\n'));
        if (line.size() > 200) line.resize(200);
        result.failure = "HTTP " + std::to_string(http) + (line.empty() ? "" : ": " + line);
    }
    return result;
}

}  // namespace

// Blocks until SIGTERM, SIGINT or the request limit ends the server. The key is loaded and the
// port bound before the signal handlers go in, so a failure there leaves the process's signal
// handling untouched.
int Serve(const ServeOptions& options, std::ostream& out, std::ostream& err) {
    // Port 0 would let the system pick a port, and the address printed below would not be the real
    // one.
    if (options.port == 0) throw ToolError("--port must be 1 to 65535");
    std::string error;
    const std::optional<ReceiverKey> key = ReceiverKey::FromPemFile(options.keyPath, error);
    if (!key) throw ToolError(error);

    httplib::Server server;
    // httplib answers a larger body with 413 itself, which PostOverHttp turns into the chunk-size
    // status.
    server.set_payload_max_length(kMaxRequestBody);
    std::mutex mutex;  // the handlers run on the server's worker threads
    uint64_t requests = 0;
    uint64_t answered = 0;
    uint64_t refused = 0;
    std::atomic<bool> enough{false};

    server.Post(R"(/.*)", [&](const httplib::Request& request, httplib::Response& response) {
        // Held for the whole handler: it guards the counters and also keeps the output lines of
        // two requests from mixing.
        std::lock_guard<std::mutex> hold(mutex);
        // Requests can still arrive between the last counted one and the moment the watcher stops
        // the server. They get 503 and do not enter the counters.
        if (options.maxRequests != 0 && requests >= options.maxRequests) {
            response.status = 503;
            response.set_content("stopping\n", "text/plain");
            return;
        }
        const uint64_t number = ++requests;
        const std::span<const unsigned char> body(reinterpret_cast<const unsigned char*>(request.body.data()),
                                                  request.body.size());
        const ReceivedChunk chunk = ReceiveChunk(body, *key);
        std::string reason = chunk.ok ? "" : chunk.error;
        const std::string tag = request.get_header_value(kContentTagHeader);
        // The tag is compared only when the header is present; a chunk without it is accepted and
        // printed with "-" as its tag.
        if (chunk.ok && request.has_header(kContentTagHeader) && tag != chunk.Cookie())
            reason = "the content tag " + tag + " does not name the chunk's records " + chunk.Cookie();
        PrintReceivedChunk(chunk, out, "request " + std::to_string(number) + " tag " + (tag.empty() ? "-" : tag));
        if (reason.empty()) {
            // Replies and statuses are used up in order and the last one repeats: with replies A
            // and B, the accepted chunks get A, B, B and so on. Both lists use the same index
            // because answered goes up only after both lookups, and a refused chunk does not
            // advance it.
            const std::string reply = options.replies.empty()
                                          ? std::string("OK")
                                          : options.replies[std::min<std::size_t>(answered, options.replies.size() - 1)];
            const int status = options.statuses.empty()
                                   ? 200
                                   : options.statuses[std::min<std::size_t>(answered, options.statuses.size() - 1)];
            ++answered;
            response.status = status;
            if (status != 204) response.set_content(reply, "text/plain");
            out << "  answered " << status << " \"" << (status == 204 ? "" : reply) << "\"\n";
        } else {
            ++refused;
            response.status = 400;
            response.set_content(reason + "\n", "text/plain");
            out << "  answered 400 " << reason << "\n";
        }
        out.flush();
        if (options.maxRequests != 0 && requests >= options.maxRequests) enough.store(true);
    });

    if (!server.bind_to_port("127.0.0.1", options.port))
        throw ToolError("cannot listen on 127.0.0.1:" + std::to_string(options.port));
    StopSignals signals;
    std::atomic<bool> finished{false};
    // Turns the two flags into a call to server.stop(), which a signal handler could not make
    // itself. It looks every 20 ms.
    std::thread watcher([&] {
        while (!finished.load()) {
            if (gStopRequested.load() || enough.load()) {
                server.stop();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    out << "listening on http://127.0.0.1:" << options.port << "/\n";
    out.flush();
    const bool listened = server.listen_after_bind();
    // Lets the watcher leave its loop when the server ended by itself. The join has to come before
    // return, as the thread refers to locals of this function.
    finished.store(true);
    watcher.join();
    std::lock_guard<std::mutex> hold(mutex);
    out << "served " << requests << " request" << (requests == 1 ? "" : "s") << ": " << answered << " answered, "
        << refused << " refused\n";
    // An end that neither a signal nor the request limit asked for is an error, reported after the
    // summary.
    if (!listened && !gStopRequested.load() && !enough.load()) throw ToolError("the server stopped unexpectedly");
    return kExitOk;
}

int Upload(const UploadOptions& options, std::ostream& out, std::ostream& err) {
    if (options.url.rfind("http://", 0) != 0 && options.url.rfind("https://", 0) != 0)
        throw ToolError("--url must be an http:// or https:// address");
    std::error_code fsError;
    if (!std::filesystem::is_directory(options.base, fsError))
        throw ToolError("the base folder " + options.base + " does not exist");

    CurlGlobal global;
    if (!global.ok) throw ToolError("cannot start libcurl");
    std::unique_ptr<CURL, CurlEasyFree> curl(curl_easy_init());
    if (!curl) throw ToolError("cannot start libcurl");

    ControllerRef controller = CreateRegisteredController();
    HostCycleOptions cycle;
    cycle.baseFolder = options.base;
    cycle.maxChunk = options.chunk;
    cycle.retries = options.retries;
    // Counts failed posts in a row and lives outside the lambda to last from one call to the next.
    // The first post goes out at once; after one failure the next waits 200 ms, after two 400 ms,
    // and a delivery sets it back to 0.
    uint32_t attempt = 0;
    const HostCycleReport report = RunHostCycle(
        *controller.get(), cycle, [&](std::span<const unsigned char> chunk, const std::string& tag) {
            if (attempt != 0) std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
            PostResult result = PostOverHttp(curl.get(), options.url, chunk, tag);
            out << "chunk " << tag << " (" << chunk.size() << " bytes): "
                << (result.status == 0 ? "delivered, reply \"" + result.reply.substr(0, 80) + "\""
                                       : "not delivered, " + result.failure)
                << "\n";
            attempt = result.status == 0 ? 0 : attempt + 1;
            return result;
        });
    // RunHostCycle calls Terminate but leaves the release to its caller, which happens here.
    controller.reset();
    out << "uploaded " << report.delivered << " chunk" << (report.delivered == 1 ? "" : "s") << " (" << report.bytes
        << " bytes), " << report.failedPosts << " failed post" << (report.failedPosts == 1 ? "" : "s") << "\n";
    // Checked after the summary, so the user sees how much was delivered even when the cycle
    // failed.
    if (!report.completed) throw ToolError(report.error);
    return kExitOk;
}

}  // namespace Tools
