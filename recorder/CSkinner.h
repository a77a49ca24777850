#pragma once
// Skins: one Qt style sheet per skin number (1 "belv", 2 "luna", 3 "trias",
// anything else "luna"), applied to the whole program and switched at run time.
// Vector styling only, so every skin is sharp at any device pixel ratio.
#include <QString>
#include <string>

class CSkinner {
public:
    // folder: where the skins/ folder is (the data folder or the program folder).
    explicit CSkinner(std::string folder);

    // Switches the program to a skin; false when its sheet cannot be read (the
    // program then keeps the plain look).
    bool start(int skin);
    // Back to the plain look.
    void stop();
    int currentSkin() const { return current_; }

    static QString fileName(int skin);

private:
    std::string folder_;
    int current_ = 0;
};
