// The settings page's Media Library: every stored media file, newest first, with its procedure, place
// and local size; search and type filters; download, preview, rename and delete of each file; and the
// shrink of the pictures already in the cloud. The rows are one list view over a model, so thousands
// of files load and filter without a widget per row.
#pragma once

#include <QWidget>
#include <memory>

class QComboBox;
class QLabel;
class QLineEdit;
class QListView;
class QPushButton;

namespace bc::store {
class Store;
} // namespace bc::store

namespace bc::settings {

class MediaLibraryActions;
class MediaLibraryModel;
class MediaLibraryPreview;

class MediaLibrarySection : public QWidget {
    Q_OBJECT
public:
    MediaLibrarySection(store::Store &store, std::unique_ptr<MediaLibraryActions> actions, QWidget *parent = nullptr);
    ~MediaLibrarySection() override;

    // Reads the list again ("↻ Refresh").
    void reload();
    // What a row's controls do (shown position in the list).
    void openPreview(int row);
    void startRename(int row);
    // Saves a new name typed in a row's inline box (trimmed, non-blank and changed).
    void renameFile(qint64 id, const QString &name);
    void deleteRow(int row);
    void downloadRow(int row);
    void showRowMenu(int row, const QPoint &globalPos);
    void startShrink();

    // Where a row's button is drawn, in the list's viewport (null when the row has none).
    enum class RowButton { Download, Preview, Delete };
    QRect buttonRect(int row, RowButton button) const;

    // For tests and benchmarks.
    MediaLibraryModel *model() const;
    QListView *list() const;
    QLineEdit *searchBox() const;
    QComboBox *typeBox() const;
    QPushButton *refreshButton() const;
    QPushButton *shrinkButton() const;
    QLabel *countLabel() const;
    QLabel *statusLabel() const;
    QLabel *emptyLabel() const;
    MediaLibraryPreview *preview() const;
    bool isLoading() const;

signals:
    // A load finished (or failed).
    void loaded();
    // A shrink run ended.
    void shrinkFinished();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

public:
    struct Private;

private:
    std::unique_ptr<Private> d;
};

} // namespace bc::settings
