#include "NetworkReplayStreaming.h"

#include "Misc/ConfigCacheIni.h"

namespace
{
	const TCHAR* const ConfigSection = TEXT("NetworkReplayStreaming");
}

FString FNetworkReplayStreaming::GetReplayFileExtension()
{
	return FString(TEXT(".replay"));
}

FString FNetworkReplayStreaming::GetAutomaticReplayPrefix()
{
	FString Prefix;
	if (FConfigCacheIni::Get().GetString(ConfigSection, TEXT("AutomaticReplayPrefix"), Prefix, GEngineIni) && !Prefix.IsEmpty())
	{
		return Prefix;
	}
	return FString(TEXT("demo"));
}

int32 FNetworkReplayStreaming::GetMaxNumberOfAutomaticReplays()
{
	int32 MaxReplays = 10;
	FConfigCacheIni::Get().GetInt(ConfigSection, TEXT("MaxNumberOfAutomaticReplays"), MaxReplays, GEngineIni);
	return MaxReplays;
}

bool FNetworkReplayStreaming::UseDateTimeAsAutomaticReplayPostfix()
{
	bool bUseDateTime = false;
	FConfigCacheIni::Get().GetBool(ConfigSection, TEXT("bUseDateTimeAsAutomaticReplayPostfix"), bUseDateTime, GEngineIni);
	return bUseDateTime;
}
