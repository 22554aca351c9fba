// The feature row of the welcome and ready screens: a symbol in the text
// accent beside a title over its detail. Main actor only.
#pragma once

#include <string_view>

class QWidget;

namespace riduve {

// A symbol the asset set lacks leaves its column empty.
QWidget* featureRow(std::string_view symbol, std::string_view title, std::string_view detail, QWidget* parent);

}  // namespace riduve
