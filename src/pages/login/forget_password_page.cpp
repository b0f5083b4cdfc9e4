#include "pages/login/forget_password_page.h"

#include "controllers/forget_password_controller.h"
#include "widgets/shapes_painter.h"
#include "widgets/solvanta_submit_button.h"
#include "widgets/solvanta_text_form_field.h"
#include "widgets/theme.h"

#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace balcor {

namespace {

// The logo drawn at 100×100 and clipped to a circle.
QPixmap roundLogo()
{
    const QPixmap source(QStringLiteral(":/assets/images/logo.png"));
    const qreal ratio = 2.0; // sharp on high-density screens too
    QPixmap round(QSize(100, 100) * ratio);
    round.setDevicePixelRatio(ratio);
    round.fill(Qt::transparent);
    QPainter p(&round);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath circle;
    circle.addEllipse(QRectF(0, 0, 100, 100));
    p.setClipPath(circle);
    p.drawPixmap(QRectF(0, 0, 100, 100), source, QRectF(source.rect()));
    return round;
}

} // namespace

ForgetPasswordPage::ForgetPasswordPage(Navigation &navigation, QWidget *parent)
    : QWidget(parent)
    , m_controller(new ForgetPasswordController(navigation, this))
    , m_background(new ShapesPainter(this))
{
    setObjectName(QStringLiteral("forgetPasswordScreen"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(0xF0, 0xF0, 0xF0));
    setPalette(pal);

    auto *logo = new QLabel(this);
    logo->setObjectName(QStringLiteral("logo"));
    logo->setPixmap(roundLogo());
    logo->setFixedSize(100, 100);

    auto *card = new QFrame(this);
    card->setObjectName(QStringLiteral("recoveryCard"));
    card->setFixedWidth(300);
    card->setStyleSheet(
            QStringLiteral("#recoveryCard { background: white; border-radius: 10px; }"));
    auto *shadow = new QGraphicsDropShadowEffect(card);
    shadow->setBlurRadius(15);
    shadow->setOffset(0, 0);
    shadow->setColor(QColor(0, 0, 0, 115)); // 45 %
    card->setGraphicsEffect(shadow);

    auto *title = new QLabel(QStringLiteral("Esqueceu a senha?"), card);
    title->setObjectName(QStringLiteral("recoveryTitle"));
    QFont titleFont = title->font();
    titleFont.setPixelSize(22);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    QPalette titlePalette = title->palette();
    titlePalette.setColor(QPalette::WindowText, theme::primary);
    title->setPalette(titlePalette);

    m_email = new SolvantaTextFormField(QStringLiteral("E-MAIL"), m_controller->emailController,
                                        Qt::white, theme::secondary, Qt::transparent, false, false,
                                        card);
    m_email->setObjectName(QStringLiteral("emailField"));
    m_send = new SolvantaSubmitButton({}, QStringLiteral("Enviar"), theme::secondary,
                                      theme::disabled, Qt::black, card);
    m_send->setObjectName(QStringLiteral("sendButton"));
    m_back = new SolvantaSubmitButton([c = m_controller] { c->back(); }, QStringLiteral("Voltar"),
                                      Qt::white, theme::disabled, Qt::black, card);
    m_back->setObjectName(QStringLiteral("backButton"));

    auto *form = new QVBoxLayout(card);
    form->setContentsMargins(15, 15, 15, 15);
    form->setSpacing(0);
    form->addWidget(title);
    form->addSpacing(8);
    form->addWidget(m_email);
    form->addSpacing(10);
    form->addWidget(m_send);
    form->addSpacing(10);
    form->addWidget(m_back);

    // The column scrolls when the window is too small for it.
    auto *content = new QWidget;
    content->setAttribute(Qt::WA_TranslucentBackground);
    auto *column = new QVBoxLayout(content);
    column->addStretch();
    column->addWidget(logo, 0, Qt::AlignHCenter);
    column->addSpacing(20);
    column->addWidget(card, 0, Qt::AlignHCenter);
    column->addStretch();
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("recoveryScroll"));
    scroll->setWidget(content);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget"
                                         " { background: transparent; }"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);

    auto *arrow = new QToolButton(this);
    arrow->setObjectName(QStringLiteral("backArrow"));
    arrow->setIcon(style()->standardIcon(QStyle::SP_ArrowBack));
    arrow->setIconSize(QSize(24, 24));
    arrow->setAutoRaise(true);
    arrow->setFixedSize(40, 40);
    arrow->setToolTip(QStringLiteral("Voltar"));
    connect(arrow, &QToolButton::clicked, m_controller, &ForgetPasswordController::back);
    m_backArrow = arrow;

    m_background->lower();
    connect(m_controller, &ForgetPasswordController::changed, this, &ForgetPasswordPage::refresh);
    refresh();
}

void ForgetPasswordPage::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    m_background->setGeometry(rect());
    m_backArrow->move(width() - m_backArrow->width() - 5, 5);
    m_backArrow->raise();
}

void ForgetPasswordPage::refresh()
{
    if (m_controller->loading)
        m_send->setState({}, false);
    else
        m_send->setState([c = m_controller] { c->submit(); }, false);
}

} // namespace balcor
