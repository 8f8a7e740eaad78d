// RemoteHttp: one connection's requests as the server reads them, without the socket — Beast's
// request parser with the server's limits over the bytes received so far, and what the server
// does with each request it finishes or refuses: answer at once, queue it for the loop, hand the
// connection to the events stream, or close. RemoteServer carries these steps out on its sockets;
// the fuzz target runs a connection's raw bytes through the very same calls.
#pragma once

#include "app/remote/RemoteApi.h"

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>
#include <string_view>

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpRequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// One request being read: the parser, with the header and body limits of RemoteApi.h, and the
// bytes of header it has taken so far.
struct HttpRequestReader {
    HttpRequestReader();
    HttpRequestParser parser;
    size_t headerBytes = 0;
};

enum class HttpRead { NeedMore, Done, Failed };
// Feeds the reader what buffer holds and consumes what it took. eof: the peer has closed its side
// and nothing more will come, so a request cut short fails (partial_message) and a connection
// closed between requests ends (end_of_stream). A header over RemoteMaxHeaderBytes fails
// (header_limit) however its bytes arrived. Failed sets ec.
HttpRead feedRequestParser(HttpRequestReader& reader, boost::beast::flat_buffer& buffer, bool eof,
                           boost::beast::error_code& ec);

struct HttpStep {
    enum class Kind { Close, Answer, Queue, Upgrade };
    Kind kind = Kind::Close;
    unsigned status = 0;                        // Answer: the response
    std::string body;
    std::string contentType = "application/json";
    bool keepAlive = false;                     // Answer, Queue: the connection stays open after it
    bool challenge = false;                     // Answer: with WWW-Authenticate: Bearer
    Route route;                                // Queue: for the loop to answer
};
// What a read that failed with ec leads to: a refused request its answer (the connection closed
// after it), a connection gone or timed out a close.
HttpStep readFailureStep(boost::beast::error_code ec);
// What a whole request leads to, token guarding the writes: the server's own answers (limits,
// route, page, token) or the route for the loop; Upgrade for the events stream's WebSocket.
HttpStep requestStep(const HttpRequest& request, std::string_view token);

// The response the server sends, with its fixed headers and the body's length.
HttpResponse remoteResponse(unsigned status, std::string body, bool keepAlive, bool challenge = false,
                            std::string contentType = "application/json");
