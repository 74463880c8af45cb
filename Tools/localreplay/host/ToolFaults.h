// A testing aid: LOCALREPLAY_FILE_FAULTS makes the tool's file-system calls fail on purpose, so
// that a test can run a command through every one of its calls in turn (the module's fault loop,
// once through the whole program).
//
//   LOCALREPLAY_FILE_FAULTS=count        count the calls; at the end stderr gets
//                                        "localreplay: file-system calls: N"
//   LOCALREPLAY_FILE_FAULTS=trace        the same, after one line per call:
//                                        "localreplay: file-system call I: OPERATION PATH"
//   LOCALREPLAY_FILE_FAULTS=N[+][:full]  fail call N (numbered from 0 from the start of the
//                                        command), or with "+" every call from it on, as an I/O
//                                        error or, with ":full", as a full disk
//
// Unset, nothing changes. Threads: main thread (the installed manager itself takes any thread).
#pragma once

#include <memory>

namespace LocalReplayTool
{
	class FToolFaults
	{
	public:
		// Null when the variable is unset or cannot be read (a warning says so).
		static std::unique_ptr<FToolFaults> FromEnvironment();
		~FToolFaults();

	private:
		struct FImpl;
		explicit FToolFaults(std::unique_ptr<FImpl> InImpl);
		std::unique_ptr<FImpl> Impl;
	};
}
