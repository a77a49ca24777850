#pragma once
// Trim of an MP4 recording (H.264 + AAC) without re-encoding anything: the packets
// from the key frame at or before the start mark up to the end mark are copied,
// timed so that the start mark is at 0, and the file's edit list hides the pictures
// before it. Players start the picture and the sound exactly at the start mark;
// the copied stretch before it (at most one key-frame interval, 2 s) stays in the
// file, unseen. The result is a plain MP4 with the index in front, written beside
// target under a temporary name and moved over target only when complete.
#include <string>

// Throws UException with a readable text; target is then unchanged.
void trimMp4File(const std::string& source, const std::string& target, int startMs, int endMs);
