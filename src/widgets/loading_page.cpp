#include "widgets/loading_page.h"

#include "widgets/spinner.h"

#include <QLabel>
#include <QVBoxLayout>

namespace balcor {

LoadingPage::LoadingPage(const QString &text, QWidget *parent)
    : QWidget(parent)
    , m_caption(new QLabel(text, this))
{
    setObjectName(QStringLiteral("loadingPage"));
    m_caption->setObjectName(QStringLiteral("loadingCaption"));
    m_caption->setAlignment(Qt::AlignCenter);
    auto *layout = new QVBoxLayout(this);
    layout->addStretch();
    layout->addWidget(new Spinner(this), 0, Qt::AlignHCenter);
    layout->addSpacing(12);
    layout->addWidget(m_caption, 0, Qt::AlignHCenter);
    layout->addStretch();
}

QString LoadingPage::text() const
{
    return m_caption->text();
}

} // namespace balcor
