// A decoded PNG (through libpng's simplified reader) with the pixel look-ups the picture tests use.
//
// Test thread only; plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct FRgb
{
	int R = 0;
	int G = 0;
	int B = 0;

	// "#rrggbb".
	static FRgb FromHex(const std::string& Hex);
	// Largest difference of one channel.
	int DistanceTo(const FRgb& Other) const;
};

class FPngImage
{
public:
	// False (and an empty image) when the file is not a readable PNG; Error says why.
	bool Load(const std::string& Path, std::string& Error);

	int Width() const { return ImageWidth; }
	int Height() const { return ImageHeight; }
	// Outside the image: white.
	FRgb At(int X, int Y) const;

	// Some pixel of [X - Slack, X + Slack] x [Top, Bottom] is within Tolerance of Colour.
	bool Has(int X, int Slack, int Top, int Bottom, const FRgb& Colour, int Tolerance = 40) const;
	// Every pixel of column X in [Top, Bottom] is within Tolerance of Colour.
	bool ColumnIs(int X, int Top, int Bottom, const FRgb& Colour, int Tolerance = 6) const;
	// Centres of the runs of pixels on row Y, within [Left, Right], that pass Match.
	template <typename TMatch>
	std::vector<double> Runs(int Y, int Left, int Right, TMatch Match) const
	{
		std::vector<double> Centres;
		int Start = -1;
		for (int X = Left; X <= Right + 1; ++X)
		{
			const bool bIn = X <= Right && Match(At(X, Y));
			if (bIn && Start < 0)
			{
				Start = X;
			}
			else if (!bIn && Start >= 0)
			{
				Centres.push_back((Start + X - 1) / 2.0);
				Start = -1;
			}
		}
		return Centres;
	}

private:
	int ImageWidth = 0;
	int ImageHeight = 0;
	std::vector<uint8_t> Rgba;
};
