// IngestInput: how an ingest input is named, shared by the publisher and the viewer that starts it
// (which shows the input and reads the flow back without linking FFmpeg). Pure; no FFmpeg.
#pragma once

#include <string>

namespace ingest {

// A version 5 UUID of the input text, so a restarted publisher of the same input keeps its flow.
std::string flowIdForInput(const std::string& input);

// The input as it may be shown and logged: a URL's password is left out (user:secret@host ->
// user@host).
std::string displayInput(const std::string& input);

// The name a flow gets when none is given: the title if there is one, else the last path element
// of the displayed input; cut to the mxl name limit at a UTF-8 boundary.
std::string defaultFlowName(const std::string& title, const std::string& input);

} // namespace ingest
