// StdoutLog: the viewer's standard output as a queue. Every line the viewer prints goes through
// std::cout (writeLogLine too) and, while the log runs, on through one bounded queue and the events
// log's writer thread (app/monitor/EventLog.h), so a reader that stops reading (`gridlume --perf |
// slow-consumer`) costs dropped lines, never a frame or the reaction to a signal. Lines keep their text and order and go out whole; what no
// longer fits is dropped and counted, and the count is said on stderr at exit ("LOG dropped=12").
//
// The one piece of process-wide state besides g_running: every layer prints to std::cout, and all
// of it must go the same way. Started by main once the process is set up, and stopped before it
// returns; until started (and after stopping) lines are written at once, as before.
#pragma once

#include <cstdint>
#include <string>

void startStdoutLog();
// Writes what is queued (waiting at most drainMs for a reader that does not drain), puts std::cout
// back, and says on stderr how many lines were dropped, if any.
void stopStdoutLog(uint32_t drainMs = 1000);

// The exit line on stderr: "LOG dropped=12".
std::string formatStdoutLogSummary(uint64_t dropped);
