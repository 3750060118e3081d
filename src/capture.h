// The capture: opened on an interface or a file with its filter, and on a named interface the
// following of that interface's link.
#pragma once

struct Daemon;

// Opens the capture (live on dev, or the file capfile), finds its link step and installs the
// filter; every failure ends the process with its message.
void setup_packet_capture(Daemon &d, const char *dev, const char *capfile, const char *bpf_prog);
// Live on a named interface: watches its link announcements from now on (start-up only).
void follow_interface(Daemon &d, const char *dev);
// Takes the link announcements waiting: logs and counts the interface going down and coming
// back, and binds the capture to the interface that has the name now.
void follow_link(Daemon &d);
// Takes what the rebinder has said since the last look: the capture bound anew, or why not.
void take_rebind_notes(Daemon &d);
// Starts the count of the frames the capture interface took but not the capture (start-up,
// as the last step before the loop).
void count_link_frames(Daemon &d);
// Brings counters.link_missed up to date (before the summary or the stats file is written).
void take_link_count(Daemon &d);
