// A one-line progress bar on stderr for long work (play, watch, verify of large files, demo).
// It is drawn only while stderr is a terminal and progress was not turned off, at most ten times
// a second, and uses colour only when NO_COLOR is unset. Anything else printed to stderr while a
// bar may be visible goes through WithTerminal, which clears the bar first and redraws it after.
//
// Threads: bars are created and updated on the main thread; WithTerminal may be called from any
// thread (the log device echoes worker lines through it).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace LocalReplayTool
{
	enum class EProgressUnit
	{
		Bytes,
		ReplayTime, // milliseconds
		Count,
	};

	class FProgressBar
	{
	public:
		FProgressBar(std::string InLabel, EProgressUnit InUnit, uint64_t InTotal);
		~FProgressBar();
		FProgressBar(const FProgressBar&) = delete;
		FProgressBar& operator=(const FProgressBar&) = delete;

		void SetLabel(std::string InLabel);
		void SetTotal(uint64_t InTotal);
		// Redraws when enough time has passed since the last drawing.
		void Update(uint64_t InDone);
		// Removes the bar from the screen; later updates draw nothing.
		void Finish();

		// Decided once at start-up from the terminal and the --no-progress option.
		static void Configure(bool bAllowed);
		static bool IsShown();
		static void WithTerminal(const std::function<void()>& Print);

	private:
		void Draw(bool bForce);

		std::string Label;
		EProgressUnit Unit;
		uint64_t Total = 0;
		uint64_t Done = 0;
		double LastDrawSeconds = -1.0;
		bool bFinished = false;
	};
}
