// The Python module `tolmcaf`: reads CAF files into numpy arrays and records new ones.
//
// Threads: the library's caches are used by one thread at a time, so every cache (and every
// recorder) carries its own mutex. Calls release the GIL first and then take the mutex, and
// never touch a Python object while they hold it; the GIL is taken back only after the mutex is
// released. Keeping that order means two threads can never wait on each other, while threads
// reading different caches run in parallel.
//
// Arrays handed to Python are read-only and stay valid after the cache is closed: either they
// own their memory (a std::vector kept alive by a capsule), or they show the cache's read-only
// mapping of its file and hold a share of that mapping (its owner, in a capsule) as their base.
#include <caf/Caf.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <climits>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace Caf;

namespace {

// Raised as tolmcaf.CafError, a subclass of OSError.
struct CafFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------------------------
// Arrays
// ---------------------------------------------------------------------------------------------

void makeReadOnly(py::array& array)
{
    // Clears numpy's writeable flag on the array object itself. An assignment from Python then
    // raises instead of changing memory that is shared with a vector or with the file's mapping;
    // reading is unaffected.
    py::detail::array_proxy(array.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
}

// A read-only array over `values`, which it takes over; `shape` must multiply to its size.
template <typename T>
py::array toArray(std::vector<T>&& values, const std::vector<py::ssize_t>& shape)
{
    // The vector moves to the heap so its buffer outlives this call. A moved std::vector keeps the
    // same buffer, so no element is copied here.
    auto* owned = new std::vector<T>(std::move(values));
    // The capsule becomes the array's base. numpy releases it with the last array that refers to
    // it, and only then is the vector deleted.
    py::capsule owner(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    // Because a base is given, pybind11 wraps owned->data() instead of copying it. The shape gives
    // C-contiguous strides for T.
    py::array array(py::dtype::of<T>(), shape, owned->data(), owner);
    makeReadOnly(array);
    return array;
}

// A read-only (count / 3, 3) float32 array over a mapped leaf's stored bytes, which may be
// unaligned (numpy reads such arrays); the array's base holds a share of the mapping, so the
// bytes stay readable after the cache lets the mapping go.
py::array mappedRows(const CafLeafView& view)
{
    // This extra shared_ptr copy adds one share of the mapping's owner. The capsule deletes the
    // copy, and so drops the share, when numpy frees the array.
    auto* owned = new std::shared_ptr<const void>(view.owner);
    py::capsule owner(owned, [](void* p) { delete static_cast<std::shared_ptr<const void>*>(p); });
    constexpr auto width = static_cast<py::ssize_t>(sizeof(float));
    // Strides of 12 and 4 bytes lay rows of three floats back to back, so a count of 9 gives shape
    // (3, 3). A count that is not a multiple of 3 would lose its trailing values, which is why the
    // caller checks count % 3.
    py::array array(py::dtype::of<float>(),
                    {static_cast<py::ssize_t>(view.count / 3), py::ssize_t{3}}, {3 * width, width},
                    view.data, owner);
    makeReadOnly(array);
    return array;
}

// Rows of `width` values; a flat array when width is 1 or does not divide the count.
template <typename T>
py::array toRows(std::vector<T>&& values, int width)
{
    // Example: 12 values of width 3 give shape (4, 3). Ten values of width 3, or any count with
    // width 1 or 0, give shape (10,). Testing width > 1 first also keeps the modulo away from
    // zero.
    const auto count = static_cast<py::ssize_t>(values.size());
    if (width > 1 && count % width == 0)
        return toArray(std::move(values), {count / width, static_cast<py::ssize_t>(width)});
    return toArray(std::move(values), {count});
}

// ---------------------------------------------------------------------------------------------
// Shared state of an open cache
// ---------------------------------------------------------------------------------------------

struct CacheState {
    // Guards every member below. Methods take it through `locked`, never directly.
    std::mutex mutex;
    // Kept after close so that error messages and repr can still name the file.
    std::string path;
    /// Null once the cache is closed.
    std::unique_ptr<CafRoMemCache> cache;
    /// One view per object, built on first use.
    std::vector<std::unique_ptr<CafHelperObj>> views;
    /// Point-set views of objects the factory gave a plain view, built on first use.
    std::vector<std::unique_ptr<GeometryCafObj>> pointViews;

    // All need the mutex held.
    CafRoMemCache& loaded()
    {
        // Every accessor passes through here, so any call made after close() raises ValueError
        // instead of touching freed memory.
        if (!cache)
            throw py::value_error("I/O operation on a closed cache");
        return *cache;
    }
    CafHelperObj& view(int index)
    {
        // The factory picks the view class from the object. The pointer it returns is taken over
        // by the store and lives until close() or until the object count changes.
        return lazyView(views, index, [&](CafRoMemCache& c) {
            return std::unique_ptr<CafHelperObj>(CafHelperObjFactory(&c).cafObjBuilder(index));
        });
    }
    GeometryCafObj& pointView(int index)
    {
        // Built directly as a point set, whatever kind the factory chose for the object.
        return lazyView(pointViews, index, [&](CafRoMemCache& c) {
            return std::make_unique<GeometryCafObj>(&c, index);
        });
    }
    // The jump table has one entry per sample, so 0 means the cache holds only static data.
    int sampleCount() { return static_cast<int>(loaded().jumpTable.size()); }

private:
    // The object's entry of `store`, made by `make` on first use.
    template <typename View, typename Make>
    View& lazyView(std::vector<std::unique_ptr<View>>& store, int index, Make&& make)
    {
        CafRoMemCache& c = loaded();
        // resize keeps the views already built and adds empty slots when the cache's object count
        // has changed.
        if (store.size() != c.meta.objects.size())
            store.resize(c.meta.objects.size());
        // at() throws std::out_of_range for a bad index, and pybind11 turns that into IndexError.
        std::unique_ptr<View>& v = store.at(static_cast<size_t>(index));
        if (!v)
            v = make(c);
        return *v;
    }
};
using StatePtr = std::shared_ptr<CacheState>;

// Runs `work` with the GIL released and the cache's mutex held.
template <typename Work>
auto locked(CacheState& state, Work&& work) -> decltype(work())
{
    // Declaration order matters. Destructors run in reverse, so the lock is released before the
    // GIL is taken back, as the module's lock order requires. This also holds when work() throws.
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(state.mutex);
    return work();
}

int interpMode(const std::string& interp)
{
    // Built once on first use. Example: "cubic" gives mode 3. The mode numbers are what
    // CafInterpolationHints::interpMode takes.
    static const std::map<std::string, int> modes = {
        {"none", 0}, {"linear", 1}, {"quadratic", 2}, {"cubic", 3}};
    const auto found = modes.find(interp);
    if (found == modes.end())
        throw py::value_error(
            "interp must be \"none\", \"linear\", \"quadratic\" or \"cubic\", not \"" + interp +
            "\"");
    return found->second;
}

float finiteTime(double time)
{
    // The conversion comes first, so a double beyond float range, such as 1e39, becomes inf and is
    // rejected along with NaN.
    const auto t = static_cast<float>(time);
    if (!std::isfinite(t))
        throw py::value_error("time must be a finite number of frames");
    return t;
}

// The most specific of a view's type names.
std::string kindOf(const CafHelperObj& view)
{
    // The first match wins, so a view that reports both mesh and geometry is named mesh.
    for (const char* kind :
         {mesh, nurbssurface, nurbscurve, geometry, transform, lxcoordsystem, locator})
        if (view.isA(kind))
            return kind;
    return helperObj;
}

// A path as the file system takes it: str (undecodable bytes kept as os.fsencode keeps them),
// bytes or any os.PathLike.
std::string pathString(const py::object& path)
{
    // os.fsencode accepts str, bytes and os.PathLike and raises TypeError for anything else. The
    // resulting bytes convert to std::string.
    return py::bytes(py::module_::import("os").attr("fsencode")(path));
}

// Names and strings in a file are bytes, mostly UTF-8. Bytes that are not valid UTF-8 become
// lone surrogates, as in os.fsdecode, so that every name can be read and used as a key again.
py::str text(const std::string& bytes)
{
    // Must run with the GIL held, which is why callers decode only after `locked` has returned.
    PyObject* decoded = PyUnicode_DecodeUTF8(bytes.data(), static_cast<py::ssize_t>(bytes.size()),
                                             "surrogateescape");
    // A null result means Python already has an exception set; error_already_set carries it up.
    if (!decoded)
        throw py::error_already_set();
    // The call returned a new reference; stealing it avoids a second increment.
    return py::reinterpret_steal<py::str>(decoded);
}

std::string bytesOf(const py::str& value)
{
    // The inverse of `text`: surrogateescape turns the lone surrogates back into the original
    // bytes. A name read from `names` therefore finds the same object again.
    PyObject* encoded = PyUnicode_AsEncodedString(value.ptr(), "utf-8", "surrogateescape");
    if (!encoded)
        throw py::error_already_set();
    // The new bytes object is stolen and then converted to std::string.
    return py::reinterpret_steal<py::bytes>(encoded);
}

py::list texts(const std::vector<std::string>& values)
{
    // Each string is decoded separately, so one undecodable name cannot fail the whole list.
    py::list result;
    for (const std::string& value : values)
        result.append(text(value));
    return result;
}

// ---------------------------------------------------------------------------------------------
// Object
// ---------------------------------------------------------------------------------------------

struct AttributeValue {
    // Raw bytes from the file; decoded only after the lock is released.
    std::string name;
    bool read = false;
    // Stays 1 when no typed read succeeds, so toRows would give a flat array.
    int dimension = 1;
    std::vector<float> floats;
    std::vector<double> doubles;
    std::vector<int> ints;
    std::vector<long long> longs;
    std::vector<std::string> strings;
    // Stays 0 when every typed read fails; the attribute then maps to None.
    char kind = 0;  // 'f', 'd', 'i', 'l', 's'
};

class Object {
public:
    // Shares the cache state. An Object kept after close() still has a valid mutex and raises
    // ValueError through loaded().
    Object(StatePtr state, int index) : m_state(std::move(state)), m_index(index) {}

    int index() const { return m_index; }

    py::str name() const
    {
        // Only the name's bytes cross out of the lock; the Python str is made afterwards.
        return text(
            locked(*m_state, [&] { return m_state->loaded().meta.objects.at(m_index)->name; }));
    }

    std::string kind() const
    {
        return locked(*m_state, [&] { return kindOf(m_state->view(m_index)); });
    }

    bool isAnimated() const
    {
        return locked(*m_state, [&] {
            // With no samples there is nothing to list, so the answer is false without a query.
            if (m_state->sampleCount() == 0)
                return false;
            std::vector<unsigned int> ids;
            // The ids include the object's SOBJ group itself: anything more is sampled data.
            return m_state->loaded().listSampleChunkIds(0, m_index, ids) && ids.size() > 1;
        });
    }

    py::array positions(double time, const std::string& interp) const
    {
        // Both arguments are checked before the GIL is released, so bad input raises at once.
        const float t = finiteTime(time);
        CafInterpolationHints hints;
        hints.interpMode = interpMode(interp);
        std::vector<float> values;
        // Passed by reference, so the view may report another dimension than 3.
        int dimension = 3;
        locked(*m_state, [&] {
            GeometryCafObj& view = geometryView();
            CafHelperObj::AnimationState state;
            // Exceptions thrown inside the lambda leave the lock and then regain the GIL before
            // pybind11 translates them. CafFailure becomes CafError.
            if (!view.getPositionAtTime(t, hints, values, state, dimension))
                throw CafFailure(noData("positions", "at time " + std::to_string(t)));
        });
        // The Python array is made outside the lock, as the GIL is held again by then.
        return positionRows(std::move(values), dimension);
    }

    py::array positionsAt(int sample) const
    {
        std::vector<float> values;
        int dimension = 3;
        CafLeafView stored;
        locked(*m_state, [&] {
            // Checked under the lock against the sample count as it is now. A closed cache raises
            // ValueError here first.
            checkSample(sample);
            // Taken before the mapping attempt, so an object that is not a point set raises
            // TypeError even when it stores positions.
            GeometryCafObj& view = geometryView();
            // On success `stored` carries the mapping share and nothing is copied; the lambda
            // returns early.
            if (mappedPositions(sample, stored))
                return;
            CafHelperObj::AnimationState state;
            if (!view.getPosition(sample, values, state, dimension))
                throw CafFailure(noData("positions", "at sample " + std::to_string(sample)));
        });
        // `mapped` stays false whenever mappedPositions declined, because that path resets
        // `stored`.
        if (stored.mapped)
            return mappedRows(stored);
        return positionRows(std::move(values), dimension);
    }

    py::array matrix(double time, const std::string& interp) const
    {
        const float t = finiteTime(time);
        CafInterpolationHints hints;
        hints.interpMode = interpMode(interp);
        std::vector<double> values;
        locked(*m_state, [&] {
            // The factory's view decides the kind, so only objects given a transform view have
            // matrices.
            auto* view = dynamic_cast<TransformCafObj*>(&m_state->view(m_index));
            if (!view)
                throw py::type_error(wrongKind("a transform"));
            CafHelperObj::AnimationState state;
            // A read that succeeds with a size other than 16 is also treated as missing. This is
            // what lets the array take shape (4, 4).
            if (!view->getTransformAtTime(t, hints, values, state) || values.size() != 16)
                throw CafFailure(noData("a matrix", "at time " + std::to_string(t)));
        });
        return toArray(std::move(values), {4, 4});
    }

    py::tuple topology(int sample) const
    {
        std::vector<int> counts;
        std::vector<int> indices;
        locked(*m_state, [&] {
            // With no samples, sample 0 means the static topology (index -1). Any other sample
            // must be in range: such a cache raises IndexError for sample 1.
            const int at = m_state->sampleCount() == 0 && sample == 0 ? -1 : sample;
            if (at != -1)
                checkSample(at);
            auto* view = dynamic_cast<MeshCafObj*>(&m_state->view(m_index));
            if (!view)
                throw py::type_error(wrongKind("a mesh"));
            CafHelperObj::AnimationState state;
            // `||` stops at the first failure, so the indices are not read when the counts fail.
            if (!view->getFaceVertexCnts(at, counts, state) ||
                !view->getFaceVertexIds(at, indices, state))
                throw CafFailure(noData("a topology", "at sample " + std::to_string(at)));
        });
        // std::move only casts, so counts.size() in the shape is read before toArray moves the
        // vector. The same holds for indices.
        return py::make_tuple(
            toArray(std::move(counts), {static_cast<py::ssize_t>(counts.size())}),
            toArray(std::move(indices), {static_cast<py::ssize_t>(indices.size())}));
    }

    py::dict attributes(const py::object& time) const
    {
        const bool atTime = !time.is_none();
        // The time is checked before locking. A non-number raises a cast error and None skips the
        // check.
        const float t = atTime ? finiteTime(time.cast<double>()) : 0.0f;
        std::vector<AttributeValue> values = locked(*m_state, [&] {
            CafRoMemCache& cache = m_state->loaded();
            std::vector<AttributeValue> result;
            const CafDATRChunk* datr = cache.meta.objects.at(m_index)->datr.get();
            // An object without a DATR chunk gives an empty dict.
            if (!datr)
                return result;
            // -1 reads static values when the cache has no samples. Otherwise the first sample is
            // used unless a time is given.
            int sample = m_state->sampleCount() == 0 ? -1 : 0;
            if (atTime && sample == 0)
                sample = std::max(0, cache.getMaxSampleIndexNotGreaterThan(t));
            CafHelperObj& view = m_state->view(m_index);
            // The animated names come first and then the static ones. One running index covers
            // both lists for getAttrName and getAttr.
            const size_t count = datr->aatr.names.size() + datr->satr.names.size();
            for (size_t a = 0; a < count; ++a) {
                const int attr = static_cast<int>(a);
                AttributeValue value;
                value.name = datr->getAttrName(attr);
                // The types are tried in this order. The first read that succeeds decides the
                // kind, and later types are not tried.
                if (view.getAttr(sample, attr, value.floats, value.dimension))
                    value.kind = 'f';
                else if (view.getAttr(sample, attr, value.doubles, value.dimension))
                    value.kind = 'd';
                else if (view.getAttr(sample, attr, value.ints, value.dimension))
                    value.kind = 'i';
                else if (view.getAttr(sample, attr, value.longs, value.dimension))
                    value.kind = 'l';
                else if (view.getAttr(sample, attr, value.strings))
                    value.kind = 's';
                result.push_back(std::move(value));
            }
            return result;
        });
        py::dict result;
        for (AttributeValue& v : values) {
            // An attribute whose every read failed maps to None rather than being left out.
            py::object item = py::none();
            switch (v.kind) {
            case 'f':
                item = toRows(std::move(v.floats), v.dimension);
                break;
            case 'd':
                item = toRows(std::move(v.doubles), v.dimension);
                break;
            case 'i':
                item = toRows(std::move(v.ints), v.dimension);
                break;
            case 'l':
                item = toRows(std::move(v.longs), v.dimension);
                break;
            case 's':
                item = texts(v.strings);
                break;
            default:
                break;
            }
            // The first attribute of a name wins, as the library's own lookup by name does.
            const py::str key = text(v.name);
            // A later attribute with the same name is dropped instead of overwriting the first.
            if (!result.contains(key))
                result[key] = item;
        }
        return result;
    }

    py::str repr() const
    {
        // name() and kind() each take the lock separately; the GIL is held between them.
        return py::str("<tolmcaf.Object {} {!r} {}>").format(m_index, name(), kind());
    }

private:
    // Need the mutex held.
    GeometryCafObj& geometryView() const
    {
        CafHelperObj& chosen = m_state->view(m_index);
        if (auto* view = dynamic_cast<GeometryCafObj*>(&chosen))
            return *view;
        // The factory looks for an object's kind in its first sample only, so points recorded
        // from a later sample on (an object added by an append) get the plain view; their
        // positions are still read as a point set's.
        if (!chosen.isA(transform) && !chosen.isA(locator) && !chosen.isA(lxcoordsystem))
            return m_state->pointView(m_index);
        throw py::type_error(wrongKind("a point set"));
    }
    // The positions stored in the sample, shown straight from the file's mapping, when they
    // can be used as they are: float32 points of three values, as a copy would give them.
    // Static positions, doubles, other dimensions and an empty leaf take the copying path.
    bool mappedPositions(int sample, CafLeafView& stored) const
    {
        // The view is only used when the cache has a mapping at all.
        CafRoMemCache& cache = m_state->loaded();
        if (!cache.isMapped() || !cache.getLeafView(sample, m_index, kIdPOSI, stored, true))
            return false;
        if (stored.mapped && stored.type == kTypeFloat && stored.dimension == kDimension3d &&
            stored.data != nullptr && stored.count % 3 == 0)
            return true;
        // Resetting `stored` drops any share of the mapping it took and clears `mapped`, so the
        // caller takes the copying path.
        stored = CafLeafView();
        return false;
    }
    void checkSample(int sample) const
    {
        // Example: with 10 samples, sample 10 and sample -1 raise IndexError.
        const int count = m_state->sampleCount();
        if (sample < 0 || sample >= count)
            throw py::index_error("sample " + std::to_string(sample) +
                                  " out of range: the cache has " + std::to_string(count) +
                                  " samples");
    }
    std::string label() const
    {
        // Uses the raw name bytes, so an undecodable name still shows in the message.
        return "object '" + m_state->loaded().meta.objects.at(m_index)->name + "'";
    }
    std::string wrongKind(const char* wanted) const
    {
        return label() + " is a " + kindOf(m_state->view(m_index)) + ", not " + wanted;
    }
    std::string noData(const char* what, const std::string& where) const
    {
        // Prefixes the file's path so that errors from several open caches can be told apart.
        return m_state->path + ": no readable " + what + " for " + label() + " " + where;
    }
    static py::array positionRows(std::vector<float>&& values, int dimension)
    {
        // Dimension is checked first so the modulo never divides by zero. Example: 12 values of
        // dimension 3 give (4, 3), while 10 values raise CafFailure.
        if (dimension < 1 || values.size() % static_cast<size_t>(dimension) != 0)
            throw CafFailure("positions do not form whole points");
        // Here too the size is read before the move takes effect.
        return toArray(std::move(values), {static_cast<py::ssize_t>(values.size() / dimension),
                                           static_cast<py::ssize_t>(dimension)});
    }

    StatePtr m_state;
    int m_index;
};

// ---------------------------------------------------------------------------------------------
// Cache
// ---------------------------------------------------------------------------------------------

struct Node {
    std::string name;
    // -1 marks a node that only groups others.
    int index = -1;
    std::vector<Node> children;
};

Node copyTree(const CafHierarchyNode& node)
{
    // A deep copy, so the returned tree outlives the CafHierarchy that is destroyed when the
    // lambda returns.
    Node copy{node.name, node.objectIndex, {}};
    for (const CafHierarchyNode* child : node.children)
        copy.children.push_back(copyTree(*child));
    return copy;
}

class Cache {
public:
    Cache(const std::string& path, int maxSamples) : m_state(std::make_shared<CacheState>())
    {
        // Rejected before any file access.
        if (maxSamples < 0)
            throw py::value_error("max_samples must not be negative");
        m_state->path = path;
        // Built outside the state, so a failed load leaves the state without a cache and the
        // exception ends construction.
        auto cache = std::make_unique<CafRoMemCache>();
        // Load messages go into the CafError text instead of being printed.
        cache->setPrintLoadErrors(false);
        const bool loaded =
            locked(*m_state, [&] { return cache->load(path.c_str(), true, maxSamples); });
        if (!loaded)
            throw CafFailure("cannot load " + path + ": " + cache->lastError());
        // Stored positions are then handed out without a copy; a file the system will not map
        // (or one without samples) is read through copies as before.
        locked(*m_state, [&] { cache->mapFile(); });
        // No other thread can reach the state yet, so no lock is needed for the assignment.
        m_state->cache = std::move(cache);
    }

    void close()
    {
        locked(*m_state, [&] {
            // The views hold the cache's address, so they are destroyed before the cache. Calling
            // close() twice is harmless.
            m_state->views.clear();
            m_state->pointViews.clear();
            m_state->cache.reset();
        });
    }

    bool closed() const
    {
        // Only reports the state; unlike loaded(), it never raises on a closed cache.
        return locked(*m_state, [&] { return !m_state->cache; });
    }

    int size() const
    {
        return locked(*m_state,
                      [&] { return static_cast<int>(m_state->loaded().meta.objects.size()); });
    }

    py::list names() const
    {
        return texts(locked(*m_state, [&] {
            std::vector<std::string> result;
            // Bytes are copied under the lock and decoded after it is released.
            for (const auto& object : m_state->loaded().meta.objects)
                result.push_back(object->name);
            return result;
        }));
    }

    py::array times() const
    {
        std::vector<float> values = locked(*m_state, [&] {
            std::vector<float> result;
            const int count = m_state->sampleCount();
            for (int i = 0; i < count; ++i)
                result.push_back(m_state->loaded().getSampleTime(i));
            return result;
        });
        return toArray(std::move(values), {static_cast<py::ssize_t>(values.size())});
    }

    template <typename Field>
    auto meta(Field field) const
    {
        // `field` runs under the lock and returns a copy, so nothing refers to the metadata once
        // the lock is gone.
        return locked(*m_state, [&] { return field(m_state->loaded().meta); });
    }

    Object at(long long index) const
    {
        // Takes and releases the lock once. The object count is the one at this moment.
        const long long count = size();
        // Python-style negative indexing: with 5 objects, -1 becomes 4 and -6 stays negative and
        // raises IndexError.
        if (index < 0)
            index += count;
        if (index < 0 || index >= count)
            throw py::index_error("object index out of range");
        return Object(m_state, static_cast<int>(index));
    }

    // Exact full name first; else the name with namespace prefixes stripped on both sides.
    Object named(const py::str& key) const
    {
        // Encoded back to the file's bytes, so a key from `names` matches exactly.
        const std::string name = bytesOf(key);
        const int index = locked(*m_state, [&] {
            const auto& objects = m_state->loaded().meta.objects;
            // When several objects match, the lowest index wins, in both passes.
            for (size_t i = 0; i < objects.size(); ++i)
                if (objects[i]->name == name)
                    return static_cast<int>(i);
            const std::string stripped = stripNamespace(name);
            for (size_t i = 0; i < objects.size(); ++i)
                if (stripNamespace(objects[i]->name) == stripped)
                    return static_cast<int>(i);
            return -1;
        });
        if (index < 0) {
            // The key itself becomes the KeyError argument, as in a dict lookup. The GIL is held
            // again here.
            PyErr_SetObject(PyExc_KeyError, key.ptr());
            throw py::error_already_set();
        }
        return Object(m_state, index);
    }

    Node hierarchy() const
    {
        return locked(*m_state, [&] {
            // The hierarchy is built anew on each call from the loaded metadata.
            CafHierarchy tree(m_state->loaded());
            return copyTree(*tree.root);
        });
    }

    py::str repr() const
    {
        const py::str path = text(m_state->path);
        // A closed cache is reported without calling size(), which would raise.
        if (closed())
            return py::str("<tolmcaf.Cache {!r} closed>").format(path);
        return py::str("<tolmcaf.Cache {!r} {} objects>").format(path, size());
    }

private:
    StatePtr m_state;
};

// ---------------------------------------------------------------------------------------------
// Recorder
// ---------------------------------------------------------------------------------------------

class Recorder {
public:
    Recorder(const std::string& path, bool append, const std::string& source) : m_path(path)
    {
        m_cache.setPrintLoadErrors(false);
        if (append) {
            // The whole file is loaded under the recorder's lock with the GIL released.
            const bool loaded = withLock([&] { return m_cache.load(path.c_str(), true); });
            if (!loaded)
                throw CafFailure("cannot load " + path +
                                 " to append to it: " + m_cache.lastError());
            // Existing names keep their indices, so later recordings under these names extend the
            // loaded objects.
            for (size_t i = 0; i < m_cache.meta.objects.size(); ++i)
                m_objects.emplace(m_cache.meta.objects[i]->name, static_cast<int>(i));
        }
        // Files the module writes name their writer and the script that recorded them.
        if (m_cache.meta.application.empty())
            m_cache.meta.application = "tolmcaf";
        if (m_cache.meta.sourceFile.empty())
            m_cache.meta.sourceFile = source.empty() ? "python" : source;
    }

    void addPoints(const py::str& key, double time,
                   const py::array_t<float, py::array::c_style | py::array::forcecast>& points)
    {
        const std::string name = bytesOf(key);
        const float t = finiteTime(time);
        // forcecast has already converted the input to contiguous float32. An empty (0, 3) array
        // passes and records no points.
        if (points.ndim() != 2 || points.shape(1) != 3)
            throw py::value_error("positions must be an (N, 3) array");
        // The values are copied while the GIL is still held, because the numpy buffer must not be
        // read after it is released.
        std::vector<float> values(points.data(), points.data() + points.size());
        withLock([&] {
            // An unknown name creates the object first, through objectIndex.
            CafGroupChunk& sample = allocate(name, t);
            replaceChild(sample, std::make_unique<CafLeafChunk<float>>(kIdPOSI, kCompoundPoint,
                                                                       kDimension3d, values));
        });
    }

    void addMatrix(const py::str& key, double time,
                   const py::array_t<double, py::array::c_style | py::array::forcecast>& matrix)
    {
        const std::string name = bytesOf(key);
        const float t = finiteTime(time);
        if (matrix.ndim() != 2 || matrix.shape(0) != 4 || matrix.shape(1) != 4)
            throw py::value_error("matrix must be a (4, 4) array");
        // Copied while the GIL is still held. The shape check guarantees exactly 16 doubles.
        std::vector<double> values(matrix.data(), matrix.data() + 16);
        withLock([&] {
            CafGroupChunk& sample = allocate(name, t);
            CafDOBJChunk& object = *m_cache.meta.objects.at(m_objects.at(name));
            // The marker tells readers to give this object a transform view.
            if (!findChild(object, kIdXFRM))
                object.addChild(std::make_unique<CafLeafChunk<int>>(
                    kIdXFRM, kCompoundNone, kDimensionScalar, std::vector<int>{1}));
            replaceChild(sample, std::make_unique<CafLeafChunk<double>>(kIdMTRX, kCompoundTransform,
                                                                        kDimension4x4, values));
        });
    }

    void setAttribute(const py::str& key, const py::str& attributeKey, const py::object& value)
    {
        const std::string name = bytesOf(key);
        const std::string attribute = bytesOf(attributeKey);
        if (attribute.empty())
            throw py::value_error("attribute names must not be empty");
        // Converted before locking, since conversion needs Python objects and the GIL.
        StaticValue converted = convert(value);
        withLock([&] {
            const int index = objectIndex(name);
            CafDOBJChunk& object = *m_cache.meta.objects.at(index);
            // The DATR chunk is created on the object's first attribute.
            if (!object.datr)
                object.datr = std::make_unique<CafDATRChunk>();
            CafDATRChunk& datr = *object.datr;
            // A negative result means the name is new.
            const int existing = datr.findAttr(attribute);
            if (existing >= 0) {
                if (datr.isAnimated(existing))
                    throw py::value_error("attribute '" + attribute + "' of '" + name +
                                          "' is animated");
                // The old static value is removed before the new one is added, so a name never
                // holds two entries.
                datr.removeStaticAttrs(existing, 1);
            }
            converted.add(datr, attribute);
            // Marks the cache modified through its own interface, so that save writes it.
            m_cache.setAttrName(index, datr.findAttr(attribute), attribute);
        });
    }

    void save()
    {
        // The outcome leaves the lock as a status code: 0 saved, 1 nothing recorded, 2 saveAs
        // failed or did not report a save. The exceptions are raised after the GIL is back.
        const int status = withLock([&] {
            if (m_cache.meta.objects.empty())
                return 1;
            bool saved = false;
            bool deleted = false;
            return m_cache.saveAs(m_path.c_str(), &saved, &deleted) && saved ? 0 : 2;
        });
        if (status == 1)
            throw py::value_error("nothing to save: no object has been recorded");
        if (status == 2)
            throw CafFailure("cannot save " + m_path);
    }

private:
    struct StaticValue {
        char kind = 0;
        // Stays scalar for numbers, strings and arrays of one or no dimension.
        unsigned char dimension = kDimensionScalar;
        std::vector<float> floats;
        std::vector<double> doubles;
        std::vector<int> ints;
        std::vector<long long> longs;
        std::vector<std::string> strings;

        void add(CafDATRChunk& datr, const std::string& name) const
        {
            switch (kind) {
            case 'f':
                datr.addStaticAttribute(name, floats, "float", kCompoundNone, dimension);
                break;
            case 'd':
                datr.addStaticAttribute(name, doubles, "double", kCompoundNone, dimension);
                break;
            case 'i':
                datr.addStaticAttribute(name, ints, "int", kCompoundNone, dimension);
                break;
            case 'l':
                datr.addStaticAttribute(name, longs, "int64", kCompoundNone, dimension);
                break;
            default:
                // Reached only for kind 's', because convert always sets a kind or throws.
                datr.addStaticAttribute(name, strings, "string", kCompoundNone, dimension);
                break;
            }
        }
    };

    template <typename T>
    static void copyArray(const py::array& array, std::vector<T>& out)
    {
        // The dtype checks in convert keep every value within range of T. For example, uint16 and
        // int8 both fit in int32.
        auto typed = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(array);
        out.assign(typed.data(), typed.data() + typed.size());
    }

    static StaticValue convert(const py::object& value)
    {
        StaticValue result;
        // Strings are checked first, and lists whose first item is a str are treated as string
        // lists.
        if (py::isinstance<py::str>(value)) {
            result.kind = 's';
            result.strings.push_back(bytesOf(value));
            return result;
        }
        if ((py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) &&
            py::len(value) > 0 && py::isinstance<py::str>(value.cast<py::sequence>()[0])) {
            result.kind = 's';
            for (const py::handle item : value) {
                if (!py::isinstance<py::str>(item))
                    throw py::type_error("a list of strings must hold only strings");
                result.strings.push_back(bytesOf(py::reinterpret_borrow<py::str>(item)));
            }
            return result;
        }
        // Must come before the int test, because Python's bool is a subclass of int.
        if (py::isinstance<py::bool_>(value))
            throw py::type_error("attribute values are int, float, double or str, not bool");
        if (py::isinstance<py::int_>(value)) {
            const auto number = value.cast<long long>();
            // Example: 3 is stored as int, while 2**31 does not fit in 32 bits and is stored as
            // int64.
            if (number >= INT_MIN && number <= INT_MAX) {
                result.kind = 'i';
                result.ints.push_back(static_cast<int>(number));
            } else {
                result.kind = 'l';
                result.longs.push_back(number);
            }
            return result;
        }
        if (py::isinstance<py::float_>(value)) {
            // Python floats are 64-bit, so they are stored as double.
            result.kind = 'd';
            result.doubles.push_back(value.cast<double>());
            return result;
        }
        // Anything else goes through numpy. A list of floats becomes float64, and an object that
        // numpy cannot type gets dtype 'O' and is rejected below.
        const py::array array = py::module_::import("numpy").attr("asarray")(value);
        const py::dtype dtype = array.dtype();
        if (array.ndim() == 2) {
            const auto width = array.shape(1);
            // Example: an (n, 3) array stores rows of 3 values. A width of 5 raises ValueError.
            if (width != 2 && width != 3 && width != 4 && width != 9 && width != 16)
                throw py::value_error("rows of an attribute hold 2, 3, 4, 9 or 16 values");
            result.dimension = static_cast<unsigned char>(width);
        } else if (array.ndim() > 2) {
            throw py::value_error("attribute values are scalars, 1-D or 2-D arrays");
        }
        if (dtype.kind() == 'f' && dtype.itemsize() == 4) {
            result.kind = 'f';
            copyArray(array, result.floats);
        } else if (dtype.kind() == 'f' && dtype.itemsize() == 8) {
            result.kind = 'd';
            copyArray(array, result.doubles);
        } else if ((dtype.kind() == 'i' || dtype.kind() == 'u') && dtype.itemsize() <= 4 &&
                   !(dtype.kind() == 'u' && dtype.itemsize() == 4)) {
            result.kind = 'i';
            copyArray(array, result.ints);
        } else if (dtype.kind() == 'i' && dtype.itemsize() == 8) {
            result.kind = 'l';
            copyArray(array, result.longs);
        } else {
            throw py::type_error("attribute values are int, float, double or str, not " +
                                 std::string(py::str(static_cast<const py::handle&>(dtype))));
        }
        return result;
    }

    template <typename Work>
    auto withLock(Work&& work) -> decltype(work())
    {
        // The same order as `locked`: the mutex is released before the GIL is taken back.
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(m_mutex);
        return work();
    }

    // Need the mutex held.
    int objectIndex(const std::string& name)
    {
        // Empty names are refused before any object is created.
        if (name.empty())
            throw py::value_error("object names must not be empty");
        const auto found = m_objects.find(name);
        if (found != m_objects.end())
            return found->second;
        // A new object gets the current object count as its index, and the map records it for
        // later lookups into meta.objects.
        const int index = static_cast<int>(m_cache.meta.objects.size());
        m_cache.setName(index, name.c_str());
        m_objects.emplace(name, index);
        return index;
    }
    CafGroupChunk& allocate(const std::string& name, float time)
    {
        // objectIndex runs first, so the object exists before its sample is allocated.
        CafGroupChunk* sample = m_cache.allocSample(time, objectIndex(name));
        // A null sample means the cache refused the time. The exception unwinds through withLock,
        // which releases the mutex.
        if (!sample)
            throw py::value_error("cannot record '" + name + "' at time " + std::to_string(time));
        return *sample;
    }
    static CafChunk* findChild(CafGroupChunk& group, unsigned int id)
    {
        // A linear search by chunk id. It returns the first match, or null when there is none.
        for (auto& child : group.children)
            if (child->header.id == id)
                return child.get();
        return nullptr;
    }
    // A second recording at the same time replaces the first.
    static void replaceChild(CafGroupChunk& group, std::unique_ptr<CafChunk> chunk)
    {
        // Only the first child with the same id is replaced. Otherwise the chunk is appended.
        for (auto& child : group.children)
            if (child->header.id == chunk->header.id) {
                child = std::move(chunk);
                return;
            }
        group.addChild(std::move(chunk));
    }

    std::mutex m_mutex;
    std::string m_path;
    CafRwMemCache m_cache;
    // Maps each name to its object index, for loaded and new objects alike.
    std::map<std::string, int> m_objects;
};

template <typename T>
T toPython(T value)
{
    // Numbers pass through unchanged to pybind11's conversion.
    return value;
}
py::str toPython(const std::string& value)
{
    // Metadata strings reach Python as str, decoded the same way as names.
    return text(value);
}

// A read-only property of the cache holding a copy of one metadata field.
template <typename T>
void defineMetaField(py::class_<Cache>& cache, const char* name, T CafMETAChunk::*field,
                     const char* doc)
{
    // T is deduced from the member pointer. The pointer is copied into the getter, which reads a
    // copy of the field under the lock and converts it after.
    cache.def_property_readonly(
        name,
        [field](const Cache& c) {
            return toPython(c.meta([field](const CafMETAChunk& m) { return m.*field; }));
        },
        doc);
}

}  // namespace

PYBIND11_MODULE(tolmcaf, m)
{
    m.doc() = "Read CAF animation caches into numpy arrays and record new ones.";
    // A subclass of OSError, so `except OSError` catches load and save failures.
    py::register_exception<CafFailure>(m, "CafError", PyExc_OSError).attr("__doc__") =
        "A file could not be loaded or saved; the message holds the reason.";

    py::class_<Node>(m, "Node", "One component of the object name tree.")
        .def_property_readonly(
            "name", [](const Node& n) { return text(n.name); },
            "The path component this node stands for.")
        .def_readonly("index", &Node::index,
                      "The object ending at this node, -1 for a node that only groups others.")
        .def_readonly("children", &Node::children, "The child nodes, in the order of the objects.")
        .def(
            "__repr__",
            [](const Node& n) {
                return py::str("<tolmcaf.Node {!r} {}>").format(text(n.name), n.index);
            },
            "The node's name and index.");

    py::class_<Object>(m, "Object", "One object of an open cache.")
        .def_property_readonly("name", &Object::name, "The object's full name.")
        .def_property_readonly("index", &Object::index, "The object's index in the cache.")
        .def_property_readonly("kind", &Object::kind,
                               "The kind of view that reads the object: \"transform\", \"mesh\", "
                               "\"nurbscurve\", \"nurbssurface\", \"locator\", \"lxcoordsystem\", "
                               "\"geometry\" or \"helperObj\".")
        .def_property_readonly("is_animated", &Object::isAnimated,
                               "True when the object's samples hold data of their own.")
        .def("positions", &Object::positions, py::arg("time"), py::arg("interp") = "linear",
             "The points at a time as a read-only (N, 3) float32 array, blended between samples "
             "by interp (\"none\", \"linear\", \"quadratic\" or \"cubic\").")
        .def("positions_at", &Object::positionsAt, py::arg("sample"),
             "The points stored at a sample index as a read-only (N, 3) float32 array. Stored "
             "float32 points are shown straight from the file's mapping, without a copy; other "
             "stored forms are copied. The array stays valid after the cache is closed.")
        .def("matrix", &Object::matrix, py::arg("time"), py::arg("interp") = "linear",
             "A transform's 4x4 matrix at a time as a read-only float64 array (row vectors, "
             "translation in the last row).")
        .def("topology", &Object::topology, py::arg("sample") = 0,
             "A mesh's (face vertex counts, face vertex indices) as read-only int32 arrays.")
        .def("attributes", &Object::attributes, py::arg("time") = py::none(),
             "The object's attributes as a dict from name to a read-only array or a list of str, "
             "read at the last sample at or before time (the first sample when time is None or "
             "earlier). An attribute whose value cannot be read maps to None.")
        .def("__repr__", &Object::repr, "The object's index, name and kind.");

    py::class_<Cache> cache(m, "Cache", "A CAF file opened for reading.");
    cache
        .def("close", &Cache::close,
             "Releases the file and the samples read; arrays already returned stay valid.")
        .def_property_readonly("closed", &Cache::closed, "True once close() has been called.")
        .def(
            "__enter__", [](Cache& c) -> Cache& { return c; }, "Returns the cache.")
        .def(
            "__exit__", [](Cache& c, py::args) { c.close(); }, "Closes the cache.")
        .def("__len__", &Cache::size, "The number of objects.")
        .def("__getitem__", &Cache::at, py::arg("index"), "The object at an index.")
        .def("__getitem__", &Cache::named, py::arg("name"), "The object with a full name.")
        .def(
            "__iter__",
            [](const Cache& c) {
                // The list is built up front, so the iteration covers the objects present when it
                // starts. Each at(i) takes the lock once.
                py::list objects;
                const int count = c.size();
                for (int i = 0; i < count; ++i)
                    objects.append(c.at(i));
                return py::iter(objects);
            },
            "Iterates over the objects in index order.")
        .def("__repr__", &Cache::repr, "The file's path and its number of objects.")
        .def_property_readonly("names", &Cache::names, "The objects' full names in index order.")
        .def_property_readonly("times", &Cache::times,
                               "The sample times in frames as a read-only float32 array.")
        .def("hierarchy", &Cache::hierarchy,
             "The tree of object names: the root Node, with nested children.");
    // Each property reads the current metadata on access and raises ValueError once the cache is
    // closed.
    defineMetaField(cache, "first_time", &CafMETAChunk::firstTime,
                    "The first sample's time (inf without samples).");
    defineMetaField(cache, "last_time", &CafMETAChunk::lastTime,
                    "The last sample's time (-inf without samples).");
    defineMetaField(cache, "rate", &CafMETAChunk::rate,
                    "Samples per frame; 0 when the samples carry their own times.");
    defineMetaField(cache, "application", &CafMETAChunk::application,
                    "The application that wrote the file.");
    defineMetaField(cache, "source_file", &CafMETAChunk::sourceFile,
                    "The scene the file was written from.");
    defineMetaField(cache, "date", &CafMETAChunk::date,
                    "When the file was written, in seconds since the epoch; 0 when unset.");
    defineMetaField(cache, "space", &CafMETAChunk::space,
                    "0 when positions are in world space, 1 in object space.");

    m.def(
        "open",
        [](const py::object& path, int maxSamples) { return Cache(pathString(path), maxSamples); },
        py::arg("path"), py::arg("max_samples") = 0,
        "Opens a CAF file for reading; max_samples bounds the samples kept in memory (0: no "
        "bound). Raises CafError when the file cannot be loaded.");

    py::class_<Recorder>(m, "Recorder", "Records objects over time and saves them as a CAF file.")
        .def(py::init([](const py::object& path, bool append) {
                 // The script that records stands for the scene the file comes from.
                 const py::list argv = py::module_::import("sys").attr("argv");
                 // Read with the GIL held, before the Recorder exists. An empty argv gives "",
                 // which the constructor turns into "python".
                 const std::string script = argv.empty() ? "" : py::str(argv[0]);
                 return std::make_unique<Recorder>(pathString(path), append, script);
             }),
             py::arg("path"), py::arg("append") = false,
             "A recorder for path; with append the file is loaded and new frames are added after "
             "its last one, saved in place where the file allows it.")
        .def("add_points", &Recorder::addPoints, py::arg("name"), py::arg("time"),
             py::arg("positions"), "Records an (N, 3) array of points for an object at a time.")
        .def("add_matrix", &Recorder::addMatrix, py::arg("name"), py::arg("time"),
             py::arg("matrix"), "Records a (4, 4) transform matrix for an object at a time.")
        .def("set_attribute", &Recorder::setAttribute, py::arg("name"), py::arg("attribute"),
             py::arg("value"),
             "Sets a static attribute: an int, float, str, list of str, or a numpy array of "
             "int32, int64, float32 or float64 values (2-D arrays store rows).")
        .def("save", &Recorder::save, "Writes the file; raises CafError when that fails.")
        .def(
            "__enter__", [](Recorder& r) -> Recorder& { return r; }, "Returns the recorder.")
        .def(
            "__exit__",
            [](Recorder& r, const py::object& type, const py::object&, const py::object&) {
                // Returning None lets any exception from the block propagate. An exception raised
                // by save() propagates as well.
                if (type.is_none())
                    r.save();
            },
            "Saves the recording when the block ends without an exception.");
}
