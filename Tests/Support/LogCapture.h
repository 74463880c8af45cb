// Collects log lines for the lifetime of the object so tests can assert on exact texts.
#pragma once

#include "CoreMinimal.h"

#include <mutex>
#include <vector>

class FLogCapture : public FOutputDevice
{
public:
	explicit FLogCapture(bool bQuietStandardError = true)
		: bRestoreStandardError(GLog().IsStandardErrorEnabled())
	{
		if (bQuietStandardError)
		{
			GLog().SetStandardErrorEnabled(false);
		}
		GLog().AddOutputDevice(this);
	}
	~FLogCapture() override
	{
		GLog().RemoveOutputDevice(this);
		GLog().SetStandardErrorEnabled(bRestoreStandardError);
	}

	void Serialize(const FLogLine& Line) override
	{
		std::lock_guard Lock(Mutex);
		Lines.push_back(Line);
	}

	std::vector<FLogLine> GetLines() const
	{
		std::lock_guard Lock(Mutex);
		return Lines;
	}
	void Clear()
	{
		std::lock_guard Lock(Mutex);
		Lines.clear();
	}

	// Lines whose message equals Text exactly (and, when given, at that verbosity).
	int32 Count(const FString& Text, int32 Verbosity = -1) const
	{
		std::lock_guard Lock(Mutex);
		int32 Found = 0;
		for (const FLogLine& Line : Lines)
		{
			if (Line.Message == Text && (Verbosity < 0 || Line.Verbosity == Verbosity))
			{
				++Found;
			}
		}
		return Found;
	}
	int32 Count(const char* Text, int32 Verbosity = -1) const { return Count(FString(Text), Verbosity); }
	bool Has(const char* Text, int32 Verbosity = -1) const { return Count(Text, Verbosity) > 0; }

	// Lines at or above (more severe than) the given verbosity.
	int32 CountAtOrAbove(ELogVerbosity::Type Verbosity) const
	{
		std::lock_guard Lock(Mutex);
		int32 Found = 0;
		for (const FLogLine& Line : Lines)
		{
			if (Line.Verbosity <= Verbosity)
			{
				++Found;
			}
		}
		return Found;
	}

private:
	mutable std::mutex Mutex;
	std::vector<FLogLine> Lines;
	bool bRestoreStandardError;
};
