/*
 * Turns a connection's bytes into requests and each request into one step for its session, with no
 * socket of its own. feedRequestParser is called again with the same reader as bytes arrive, until
 * it gives Done or Failed. A failure goes through readFailureStep and a whole request through
 * requestStep; both return an HttpStep that says to close, answer, queue or upgrade.
 * remoteResponse then puts the headers on an answer, whether it was made here or by the frame
 * loop.
 */
#include "app/remote/RemoteHttp.h"

#include "app/remote/RemotePage.h"

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <iterator>
#include <optional>
#include <utility>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

HttpStep answer(unsigned status, std::string body, bool keepAlive, bool challenge = false) {
    HttpStep step;
    step.kind = HttpStep::Kind::Answer;
    step.status = status;
    step.body = std::move(body);
    step.keepAlive = keepAlive;
    step.challenge = challenge;
    return step;
}

}  // namespace

HttpRequestReader::HttpRequestReader() {
    parser.header_limit(RemoteMaxHeaderBytes);
    parser.body_limit(RemoteMaxBodyBytes);
}

HttpRead feedRequestParser(HttpRequestReader& reader, beast::flat_buffer& buffer, bool eof, beast::error_code& ec) {
    HttpRequestParser& parser = reader.parser;
    ec = {};
    // Beast's put returns once the header is complete, even with body bytes waiting, so a request
    // with a body takes more than one turn.
    while (!parser.is_done()) {
        if (buffer.size() == 0) {
            break;
        }
        const bool inHeader = !parser.is_header_done();
        const size_t used = parser.put(buffer.data(), ec);
        // What put took is consumed whatever ec says, so that no byte is parsed twice; bytes of a
        // following request stay in the buffer for the next reader.
        buffer.consume(used);
        if (inHeader) {
            // Beast measures its limit from the start line's end when a header arrives in one
            // piece, from the header's start when it comes in several: the whole header counts.
            reader.headerBytes += used;
            if (reader.headerBytes > RemoteMaxHeaderBytes) {
                ec = http::error::header_limit;
                return HttpRead::Failed;
            }
        }
        if (ec == http::error::need_more) {
            ec = {};
            break;
        }
        if (ec) {
            return HttpRead::Failed;
        }
        // Without progress or an error, another turn would loop for ever on the same bytes.
        if (used == 0) {
            break;
        }
    }
    if (parser.is_done()) {
        return HttpRead::Done;
    }
    // Running out of bytes is no failure while the peer can still send. With eof set the result is
    // Done or Failed, which the session relies on to stop reading.
    if (!eof) {
        return HttpRead::NeedMore;
    }
    // As Beast's own reads end: a message begun and cut short is partial, none begun is the end.
    if (parser.got_some()) {
        parser.put_eof(ec);
        if (!ec && parser.is_done()) {
            return HttpRead::Done;
        }
        if (!ec) {
            ec = http::error::partial_message;
        }
    } else {
        ec = http::error::end_of_stream;
    }
    return HttpRead::Failed;
}

HttpStep readFailureStep(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
        // The default kind is Close, so no response is sent.
        return HttpStep{};
    }
    // These refusals do not keep the connection, since after a failed parse it is unknown where
    // the next request starts.
    if (ec == http::error::header_limit) {
        return answer(431, jsonError("request header too large"), false);
    }
    if (ec == http::error::body_limit) {
        return answer(413, jsonError("request body too large"), false);
    }
    return answer(400, jsonError("malformed request"), false);
}

HttpStep requestStep(const HttpRequest& request, std::string_view token) {
    const bool keepAlive = request.keep_alive();
    // Counted before routing, so a request with too many fields gets 431 whatever its target.
    if (static_cast<size_t>(std::distance(request.begin(), request.end())) > RemoteMaxHeaderFields) {
        return answer(431, jsonError("too many header fields"), false);
    }
    const Route route = routeRequest(std::string_view(request.method_string().data(), request.method_string().size()),
                                     std::string_view(request.target().data(), request.target().size()));
    switch (route.kind) {
    case RouteKind::NotFound:
        return answer(404, jsonError("no such resource"), keepAlive);
    case RouteKind::BadMethod:
        return answer(405, jsonError("method not allowed"), keepAlive);
    case RouteKind::Page: {
        const std::optional<PageFile> file = pageFile(route.page);
        if (!file) {
            return answer(404, jsonError("no such resource"), keepAlive);
        }
        HttpStep step = answer(200, std::string(file->body), keepAlive);
        step.contentType = std::string(file->contentType);
        return step;
    }
    case RouteKind::Events: {
        if (!beast::websocket::is_upgrade(request)) {
            return answer(426, jsonError("the events stream is a WebSocket"), keepAlive);
        }
        HttpStep step;
        step.kind = HttpStep::Kind::Upgrade;
        step.route = route;
        return step;
    }
    default:
        break;
    }
    // Only routes marked write are checked, and before they are queued, so a refused write neither
    // reaches the loop nor takes a place in its queue; reads pass without a token.
    if (route.write) {
        const auto authorization = request.find(http::field::authorization);
        const std::string_view given = authorization == request.end()
                                           ? std::string_view{}
                                           : std::string_view(authorization->value().data(),
                                                              authorization->value().size());
        if (!bearerMatches(given, token)) {
            return answer(401, jsonError("a write needs the bearer token"), keepAlive, true);
        }
    }
    HttpStep step;
    step.kind = HttpStep::Kind::Queue;
    step.keepAlive = keepAlive;
    step.route = route;
    return step;
}

HttpResponse remoteResponse(unsigned status, std::string body, bool keepAlive, bool challenge,
                            std::string contentType) {
    // 11 is Beast's form of HTTP/1.1.
    HttpResponse response(static_cast<http::status>(status), 11);
    response.set(http::field::server, "gridlume");
    response.set(http::field::content_type, contentType);
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    if (challenge) {
        response.set(http::field::www_authenticate, "Bearer");
    }
    response.keep_alive(keepAlive);
    response.body() = std::move(body);
    // Must come after the body is set, as it works out Content-Length from it.
    response.prepare_payload();
    return response;
}
