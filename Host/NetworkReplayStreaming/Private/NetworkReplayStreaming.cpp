/*
 * Answers naming questions about replay files without keeping state: the extension is fixed, and
 * the other answers start from a default that the engine configuration may replace.
 */
#include "NetworkReplayStreaming.h"

#include "Misc/ConfigCacheIni.h"

namespace
{
	const TCHAR* const ConfigSection = u"NetworkReplayStreaming";
}

FString FNetworkReplayStreaming::GetReplayFileExtension()
{
	return FString(u".replay");
}

FString FNetworkReplayStreaming::GetAutomaticReplayPrefix()
{
	FString Prefix;
	if (FConfigCacheIni::Get().GetString(ConfigSection, u"AutomaticReplayPrefix", Prefix, GEngineIni) && !Prefix.IsEmpty())
	{
		return Prefix;
	}
	return FString(u"demo");
}

int32 FNetworkReplayStreaming::GetMaxNumberOfAutomaticReplays()
{
	// The lookup's result is ignored, so 10 stands unless GetInt writes a value. A configured 0 or
	// -1 is returned unclamped.
	int32 MaxReplays = 10;
	FConfigCacheIni::Get().GetInt(ConfigSection, u"MaxNumberOfAutomaticReplays", MaxReplays, GEngineIni);
	return MaxReplays;
}

bool FNetworkReplayStreaming::UseDateTimeAsAutomaticReplayPostfix()
{
	bool bUseDateTime = false;
	FConfigCacheIni::Get().GetBool(ConfigSection, u"bUseDateTimeAsAutomaticReplayPostfix", bUseDateTime, GEngineIni);
	return bUseDateTime;
}
