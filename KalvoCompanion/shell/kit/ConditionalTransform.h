#pragma once

class QWidget;

namespace kalvo {

// The view `transform` makes of `view`, or `view` itself when it makes none.
template <class Transform> QWidget* conditionallyTransformed(QWidget* view, Transform&& transform)
{
    QWidget* transformed = transform(view);
    return transformed ? transformed : view;
}

} // namespace kalvo
