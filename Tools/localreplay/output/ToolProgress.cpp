/*
 * Draws a bar on the last line of stderr and lets other stderr text pass without mixing with it.
 * One process-wide record, guarded by a mutex, holds the text and width now on screen. Draw
 * replaces the bar and updates the record; WithTerminal uses it to wipe the bar, run the caller's
 * printing and put the bar back. Configure has to run first, since nothing is drawn until it
 * allows it.
 */
#include "output/ToolProgress.h"

#include "output/ToolOutput.h"
#include "output/ToolUnits.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

namespace LocalReplayTool
{
	namespace
	{
		struct FTerminalState
		{
			std::mutex Mutex;
			bool bAllowed = false;
			// What the bar currently shows on the last line of stderr; empty when nothing.
			std::string Shown;
			// Its width on screen (colour codes take no room).
			size_t ShownWidth = 0;
		};

		FTerminalState& Terminal()
		{
			static FTerminalState State;
			return State;
		}

		double NowSeconds()
		{
			// A steady clock, so a change of the system time cannot stall or rush the redraw
			// interval.
			return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
		}

		int TerminalColumns()
		{
			winsize Size{};
			// A failed query or a width of 10 columns or less is not used; 80 is assumed in its
			// place.
			if (ioctl(STDERR_FILENO, TIOCGWINSZ, &Size) == 0 && Size.ws_col > 10)
			{
				return Size.ws_col;
			}
			return 80;
		}

		// Called with the mutex held.
		void EraseShown(FTerminalState& State)
		{
			if (!State.Shown.empty())
			{
				const std::string Blank = "\r" + std::string(State.ShownWidth, ' ') + "\r";
				std::fputs(Blank.c_str(), stderr);
				State.Shown.clear();
				State.ShownWidth = 0;
			}
		}

		std::string FormatAmount(EProgressUnit Unit, uint64_t Value)
		{
			switch (Unit)
			{
			case EProgressUnit::Bytes:
				return FormatBytes(static_cast<int64_t>(Value));
			case EProgressUnit::ReplayTime:
				return FormatReplayTime(Value);
			case EProgressUnit::Count:
				break;
			}
			return FormatCount(static_cast<int64_t>(Value));
		}
	}

	FProgressBar::FProgressBar(std::string InLabel, EProgressUnit InUnit, uint64_t InTotal)
		: Label(std::move(InLabel))
		, Unit(InUnit)
		, Total(InTotal)
	{
	}

	FProgressBar::~FProgressBar()
	{
		Finish();
	}

	void FProgressBar::SetLabel(std::string InLabel)
	{
		Label = std::move(InLabel);
	}

	void FProgressBar::SetTotal(uint64_t InTotal)
	{
		Total = InTotal;
	}

	void FProgressBar::Update(uint64_t InDone)
	{
		Done = InDone;
		Draw(false);
	}

	void FProgressBar::Finish()
	{
		// The destructor calls this too, so a second call must do nothing: by then the line may
		// show another bar.
		if (bFinished)
		{
			return;
		}
		bFinished = true;
		FTerminalState& State = Terminal();
		std::lock_guard Lock(State.Mutex);
		if (State.bAllowed)
		{
			EraseShown(State);
			std::fflush(stderr);
		}
	}

	void FProgressBar::Configure(bool bAllowed)
	{
		FTerminalState& State = Terminal();
		std::lock_guard Lock(State.Mutex);
		State.bAllowed = bAllowed && isatty(STDERR_FILENO) == 1;
	}

	bool FProgressBar::IsShown()
	{
		FTerminalState& State = Terminal();
		std::lock_guard Lock(State.Mutex);
		return State.bAllowed;
	}

	// Print runs with the terminal mutex held, so it must not call anything that takes it again,
	// such as Update, IsShown or WithTerminal itself. Its text should end with a newline, because
	// the bar is written back without a leading carriage return.
	void FProgressBar::WithTerminal(const std::function<void()>& Print)
	{
		FTerminalState& State = Terminal();
		std::lock_guard Lock(State.Mutex);
		const std::string Previous = State.Shown;
		const size_t PreviousWidth = State.ShownWidth;
		EraseShown(State);
		Print();
		if (!Previous.empty())
		{
			std::fputs(Previous.c_str(), stderr);
			State.Shown = Previous;
			State.ShownWidth = PreviousWidth;
		}
		std::fflush(stderr);
	}

	void FProgressBar::Draw(bool bForce)
	{
		if (bFinished)
		{
			return;
		}
		const double Now = NowSeconds();
		// LastDrawSeconds starts negative, so the first Update draws at once. A skipped drawing
		// loses nothing: Update has already stored Done, and the next drawing uses it.
		if (!bForce && LastDrawSeconds >= 0.0 && Now - LastDrawSeconds < 0.1)
		{
			return;
		}
		LastDrawSeconds = Now;

		FTerminalState& State = Terminal();
		std::lock_guard Lock(State.Mutex);
		if (!State.bAllowed)
		{
			return;
		}

		constexpr int BarWidth = 24;
		// A total of 0 shows as 0%, and Done beyond Total is held at 100%. At one half, Filled is
		// 12: twelve '=', the '>' and eleven spaces make up the 24 places. A full bar has no '>'.
		const double Fraction = Total > 0 ? std::min(1.0, static_cast<double>(Done) / static_cast<double>(Total)) : 0.0;
		const int Filled = static_cast<int>(Fraction * BarWidth);
		std::string Bar(static_cast<size_t>(Filled), '=');
		if (Filled < BarWidth)
		{
			Bar += '>';
			Bar += std::string(static_cast<size_t>(BarWidth - Filled - 1), ' ');
		}
		const bool bColor = FToolOutput::UseColor(STDERR_FILENO);
		std::string Line = Label + " [" + (bColor ? "\x1b[36m" : "") + Bar + (bColor ? "\x1b[0m" : "") + "] ";
		char Percent[16];
		std::snprintf(Percent, sizeof(Percent), "%3d%%", static_cast<int>(Fraction * 100.0));
		Line += Percent;
		Line += "  " + FormatAmount(Unit, Done) + " / " + FormatAmount(Unit, Total);

		// Keep it on one line: a wrapped bar cannot be erased with a carriage return.
		const size_t VisibleLimit = static_cast<size_t>(TerminalColumns() - 1) + (bColor ? 9 : 0);
		// The 9 is the length of the two colour sequences, five bytes to switch on and four to
		// reset, which take no columns. One column stays free at the right edge.
		if (Line.size() > VisibleLimit)
		{
			Line.resize(VisibleLimit);
		}

		// Overwrite in place (no blank-then-draw flicker), padding over a longer previous line.
		const size_t Width = Line.size() - (bColor ? 9 : 0);
		// If the last bar was 70 wide and this one is 66, four spaces cover the rest. The stored
		// width includes them and stays 70, so a later erase clears the same stretch.
		const std::string Padding(State.ShownWidth > Width ? State.ShownWidth - Width : 0, ' ');
		std::fputs(("\r" + Line + Padding).c_str(), stderr);
		std::fflush(stderr);
		State.Shown = Line;
		State.ShownWidth = Width + Padding.size();
	}
}
