// The 3D view: the reference frame's axes on a floor grid, the cameras as frusta, free markers
// as points and each recognised target as an axis triad with its name and its markers joined
// by lines. Tracker coordinates, metres, z up. Buffers are allocated once per object and
// refilled per frame, so a long session does not grow the heap.

import * as THREE from 'three';
import { OrbitControls } from 'three/addons/controls/OrbitControls.js';
import { CSS2DObject, CSS2DRenderer } from 'three/addons/renderers/CSS2DRenderer.js';

import { RateMeter } from './frames.js';

const MAX_FREE_POINTS = 2048;
const MAX_TARGETS = 64;
const MAX_TARGET_MARKERS = 32;
const MAX_EDGE_VERTICES = 32768;
const TRAIL_LENGTH = 360;
const TRIAD_LENGTH = 0.1;
const FRUSTUM_DEPTH = 0.35;
const LABEL_LIFT = 0.07;
const FREE_POINT_COLOR = 0xd0d0d0;
const TRAINING_COLOR = 0xffeb3b;

// Whether WebGL runs on the CPU (SwiftShader, llvmpipe): there, multisampling costs more than
// the frame budget, so the view draws without it.
function softwareRendering() {
  const gl = document.createElement('canvas').getContext('webgl2');
  if (!gl) return false;
  const info = gl.getExtension('WEBGL_debug_renderer_info');
  const name = String(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER));
  gl.getExtension('WEBGL_lose_context')?.loseContext();
  return /swiftshader|llvmpipe|softpipe|software/i.test(name);
}

// The default view: from the front (-y) and above, towards the middle of the working volume.
const HOME_POSITION = new THREE.Vector3(0.3, -4.3, 2.7);
const HOME_TARGET = new THREE.Vector3(0, 0, 0.9);
// How far from the picture's centre (1: its edge) the home view puts the farthest camera.
const HOME_MARGIN = 0.85;

// The point nearest to every camera's optical axis (each looks along its own +z), in least
// squares; null when the axes are (nearly) parallel or meet far away.
function axesMeetingPoint(cameraObjects) {
  if (cameraObjects.length < 2) return null;
  const a = new THREE.Matrix3().set(0, 0, 0, 0, 0, 0, 0, 0, 0);
  const b = new THREE.Vector3();
  const origin = new THREE.Vector3();
  const axis = new THREE.Vector3();
  for (const object of cameraObjects) {
    const e = object.matrix.elements;
    origin.set(e[12], e[13], e[14]);
    axis.set(e[8], e[9], e[10]).normalize();
    // (I - a a^T) summed, and the same applied to the camera's position.
    const m = [1 - axis.x * axis.x, -axis.x * axis.y, -axis.x * axis.z,
      -axis.y * axis.x, 1 - axis.y * axis.y, -axis.y * axis.z,
      -axis.z * axis.x, -axis.z * axis.y, 1 - axis.z * axis.z];
    for (let i = 0; i < 9; i++) a.elements[i] += m[i]; // symmetric: storage order does not matter
    b.x += m[0] * origin.x + m[1] * origin.y + m[2] * origin.z;
    b.y += m[3] * origin.x + m[4] * origin.y + m[5] * origin.z;
    b.z += m[6] * origin.x + m[7] * origin.y + m[8] * origin.z;
  }
  if (Math.abs(a.determinant()) < 1e-6 * cameraObjects.length ** 3) return null;
  const point = b.applyMatrix3(a.invert());
  return point.length() < 50 ? point : null;
}

// Row-major 16 numbers (the API's layout) as a three.js matrix.
export function matrixFromRows(m) {
  return new THREE.Matrix4().set(...m);
}

function pointBuffer(count) {
  const geometry = new THREE.BufferGeometry();
  const positions = new THREE.BufferAttribute(new Float32Array(count * 3), 3);
  positions.setUsage(THREE.DynamicDrawUsage);
  geometry.setAttribute('position', positions);
  geometry.setDrawRange(0, 0);
  return geometry;
}

// A white disc on transparent ground: points drawn round, in their material's colour.
let discTexture = null;
function disc() {
  if (!discTexture) {
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = 32;
    const context = canvas.getContext('2d');
    context.fillStyle = '#fff';
    context.beginPath();
    context.arc(16, 16, 15, 0, 2 * Math.PI);
    context.fill();
    discTexture = new THREE.CanvasTexture(canvas);
  }
  return discTexture;
}

function pointsMaterial(color, size) {
  return new THREE.PointsMaterial({ color, size, sizeAttenuation: false, map: disc(), alphaTest: 0.5 });
}

function label(text, className, color) {
  const element = document.createElement('div');
  element.className = className;
  element.textContent = text;
  if (color) element.style.color = color;
  return new CSS2DObject(element);
}

// A buffer of positions and colours (linear, as three.js works) that is refilled per frame.
function colouredBuffer(count) {
  const geometry = pointBuffer(count);
  const colors = new THREE.BufferAttribute(new Float32Array(count * 3), 3);
  colors.setUsage(THREE.DynamicDrawUsage);
  geometry.setAttribute('color', colors);
  return geometry;
}

const TRIAD_COLORS = [new THREE.Color(1, 0.2, 0.2), new THREE.Color(0.3, 1, 0.3), new THREE.Color(0.3, 0.5, 1)];

// Every recognised target's markers, the lines between them and its axis triad, in three
// shared buffers: three draw calls for any number of targets (software WebGL pays per call).
class TargetLayer {
  constructor(scene) {
    this.markers = new THREE.Points(colouredBuffer(MAX_TARGETS * MAX_TARGET_MARKERS), new THREE.PointsMaterial({
      size: 10, sizeAttenuation: false, map: disc(), alphaTest: 0.5, vertexColors: true,
    }));
    this.edges = new THREE.LineSegments(colouredBuffer(MAX_EDGE_VERTICES), new THREE.LineBasicMaterial({
      vertexColors: true, transparent: true, opacity: 0.85,
    }));
    this.triads = new THREE.LineSegments(colouredBuffer(MAX_TARGETS * 6), new THREE.LineBasicMaterial({
      vertexColors: true,
    }));
    for (const object of [this.markers, this.edges, this.triads]) {
      object.frustumCulled = false;
      scene.add(object);
    }
    this.counts = { markers: 0, edges: 0, triads: 0 };
  }

  begin() {
    this.counts = { markers: 0, edges: 0, triads: 0 };
  }

  // Appends one target's pose; returns where its markers went in the marker buffer.
  add(pose, color) {
    const markerGeometry = this.markers.geometry;
    const capacity = markerGeometry.attributes.position.count;
    const first = this.counts.markers;
    const points = pose.Points.slice(0, Math.min(MAX_TARGET_MARKERS, capacity - first));
    const positions = markerGeometry.attributes.position.array;
    const colors = markerGeometry.attributes.color.array;
    points.forEach((p, i) => {
      const { x, y, z } = p.DataPoint.position;
      positions[(first + i) * 3] = x;
      positions[(first + i) * 3 + 1] = y;
      positions[(first + i) * 3 + 2] = z;
      color.toArray(colors, (first + i) * 3);
    });
    this.counts.markers += points.length;

    const edgePositions = this.edges.geometry.attributes.position.array;
    const edgeColors = this.edges.geometry.attributes.color.array;
    const edgeCapacity = this.edges.geometry.attributes.position.count;
    for (let i = 0; i < points.length; i++) {
      for (let j = i + 1; j < points.length && this.counts.edges + 2 <= edgeCapacity; j++) {
        const e = this.counts.edges;
        for (let k = 0; k < 3; k++) {
          edgePositions[e * 3 + k] = positions[(first + i) * 3 + k];
          edgePositions[e * 3 + 3 + k] = positions[(first + j) * 3 + k];
        }
        color.toArray(edgeColors, e * 3);
        color.toArray(edgeColors, e * 3 + 3);
        this.counts.edges += 2;
      }
    }

    // The triad: the pose's origin and its first three columns, TRIAD_LENGTH long.
    const t = this.counts.triads;
    if (t + 6 <= this.triads.geometry.attributes.position.count) {
      const m = pose.TransformationMatrix;
      const triadPositions = this.triads.geometry.attributes.position.array;
      const triadColors = this.triads.geometry.attributes.color.array;
      for (let axis = 0; axis < 3; axis++) {
        const v = (t + axis * 2) * 3;
        triadPositions[v] = m[3];
        triadPositions[v + 1] = m[7];
        triadPositions[v + 2] = m[11];
        triadPositions[v + 3] = m[3] + TRIAD_LENGTH * m[axis];
        triadPositions[v + 4] = m[7] + TRIAD_LENGTH * m[4 + axis];
        triadPositions[v + 5] = m[11] + TRIAD_LENGTH * m[8 + axis];
        TRIAD_COLORS[axis].toArray(triadColors, v);
        TRIAD_COLORS[axis].toArray(triadColors, v + 3);
      }
      this.counts.triads += 6;
    }
    return { first, count: points.length };
  }

  end() {
    for (const [key, object] of [['markers', this.markers], ['edges', this.edges], ['triads', this.triads]]) {
      object.geometry.setDrawRange(0, this.counts[key]);
      object.geometry.attributes.position.needsUpdate = true;
      object.geometry.attributes.color.needsUpdate = true;
    }
  }

  // The positions of markers written by add().
  marker(index, into) {
    return into.fromArray(this.markers.geometry.attributes.position.array, index * 3);
  }
}

// One recognised target's own parts: its name and its trail (the shared layer draws the rest).
class TargetGlyph {
  constructor(scene, name, color) {
    this.name = name;
    this.color = new THREE.Color(color);
    this.trail = new THREE.Line(pointBuffer(TRAIL_LENGTH), new THREE.LineBasicMaterial({
      color: this.color, transparent: true, opacity: 0.5,
    }));
    this.trail.frustumCulled = false;
    this.trailCount = 0;
    this.label = label(name, 'target-label', color);
    scene.add(this.label, this.trail);
    this.origin = new THREE.Vector3();
    this.markers = { first: 0, count: 0 };
    this.seen = false;
    this.hide();
  }

  setColor(color) {
    this.color.set(color);
    this.trail.material.color.set(color);
    this.label.element.style.color = color;
  }

  update(pose, layer, trailOn, newFrame) {
    const m = pose.TransformationMatrix;
    this.origin.set(m[3], m[7], m[11]);
    this.label.position.set(m[3], m[7], m[11] + LABEL_LIFT);
    this.markers = layer.add(pose, this.color);
    if (newFrame && trailOn) this.pushTrail();
    this.trail.visible = trailOn;
    this.label.visible = true;
    this.seen = true;
  }

  pushTrail() {
    const array = this.trail.geometry.attributes.position.array;
    if (this.trailCount === TRAIL_LENGTH) {
      array.copyWithin(0, 3);
      this.trailCount -= 1;
    }
    array[this.trailCount * 3] = this.origin.x;
    array[this.trailCount * 3 + 1] = this.origin.y;
    array[this.trailCount * 3 + 2] = this.origin.z;
    this.trailCount += 1;
    this.trail.geometry.setDrawRange(0, this.trailCount);
    this.trail.geometry.attributes.position.needsUpdate = true;
  }

  clearTrail() {
    this.trailCount = 0;
    this.trail.geometry.setDrawRange(0, 0);
  }

  hide() {
    this.label.visible = false;
    this.trail.visible = false;
    this.seen = false;
  }
}

export class View3D {
  // colorOf(name) gives a target's colour as a CSS colour text.
  constructor(container, feed, colorOf) {
    this.container = container;
    this.feed = feed;
    this.colorOf = colorOf;
    this.trailOn = false;
    this.glyphs = new Map();
    this.cameraObjects = [];
    this.shownFrame = null;
    this.showingTargets = false;
    this.dirty = true;
    this.rendered = 0; // renders that showed a new frame
    this.drawn = new RateMeter(); // new frames shown per second

    // Opaque: the page needs nothing behind the view, and compositing an opaque canvas is cheaper.
    this.renderer = new THREE.WebGLRenderer({ antialias: !softwareRendering(), alpha: false });
    this.renderer.setPixelRatio(Math.min(window.devicePixelRatio, 2));
    this.renderer.setClearColor(0x15171c);
    container.append(this.renderer.domElement);
    this.labels = new CSS2DRenderer();
    this.labels.domElement.className = 'labels';
    container.append(this.labels.domElement);

    this.scene = new THREE.Scene();
    this.camera = new THREE.PerspectiveCamera(50, 1, 0.01, 100);
    this.camera.up.set(0, 0, 1);
    this.controls = new OrbitControls(this.camera, this.labels.domElement);
    this.controls.enableDamping = false;
    this.controls.addEventListener('change', () => { this.dirty = true; });
    // Once the user moves the view, new camera poses no longer move it.
    this.controls.addEventListener('start', () => { this.moved = true; });
    this.home = { position: HOME_POSITION.clone(), target: HOME_TARGET.clone() };
    this.resetCamera();

    const grid = new THREE.GridHelper(6, 24, 0x3a4150, 0x262b35);
    grid.rotation.x = Math.PI / 2;
    this.scene.add(grid);
    const axes = new THREE.AxesHelper(0.5);
    this.scene.add(axes);
    for (const [text, x, y, z] of [['x', 0.55, 0, 0], ['y', 0, 0.55, 0], ['z', 0, 0, 0.55]]) {
      const axisLabel = label(text, 'axis-label');
      axisLabel.position.set(x, y, z);
      this.scene.add(axisLabel);
    }

    this.layer = new TargetLayer(this.scene);
    this.freePoints = new THREE.Points(pointBuffer(MAX_FREE_POINTS), pointsMaterial(FREE_POINT_COLOR, 6));
    this.freePoints.frustumCulled = false;
    this.scene.add(this.freePoints);
    this.trainingPoints = new THREE.Points(pointBuffer(MAX_TARGET_MARKERS * 4), pointsMaterial(TRAINING_COLOR, 12));
    this.trainingPoints.frustumCulled = false;
    this.scene.add(this.trainingPoints);

    new ResizeObserver(() => this.resize()).observe(container);
    this.resize();
    feed.addEventListener('frame', () => { this.dirty = true; });
    this.loop = this.loop.bind(this);
    requestAnimationFrame(this.loop);
  }

  get fps() {
    return this.drawn.fps;
  }

  // Back to the home view: the rig seen from the front and above, far enough away that every
  // camera is in sight.
  resetCamera() {
    this.camera.position.copy(this.home.position);
    this.controls.target.copy(this.home.target);
    this.controls.update();
    this.moved = false;
    this.dirty = true;
  }

  // The home view for the cameras shown: aimed where their optical axes come closest, from the
  // default direction, moved back until each camera projects well inside the picture.
  fitHome() {
    const target = axesMeetingPoint(this.cameraObjects) ?? HOME_TARGET.clone();
    const direction = HOME_POSITION.clone().sub(HOME_TARGET);
    let distance = direction.length();
    direction.normalize();
    const eye = new THREE.Vector3();
    const v = new THREE.Vector3();
    const probe = this.camera.clone();
    const fits = () => {
      probe.position.copy(eye.copy(target).addScaledVector(direction, distance));
      probe.lookAt(target);
      probe.updateMatrixWorld();
      return this.cameraObjects.every((object) => {
        v.setFromMatrixPosition(object.matrix).applyMatrix4(probe.matrixWorldInverse);
        if (v.z > -0.1) return false;
        v.applyMatrix4(probe.projectionMatrix);
        return Math.abs(v.x) < HOME_MARGIN && Math.abs(v.y) < HOME_MARGIN;
      });
    };
    for (let i = 0; i < 40 && !fits(); i++) distance *= 1.1;
    this.home = { position: eye.copy(target).addScaledVector(direction, distance).clone(), target };
    if (!this.moved) this.resetCamera();
  }

  resize() {
    const width = Math.max(1, this.container.clientWidth);
    const height = Math.max(1, this.container.clientHeight);
    this.renderer.setSize(width, height);
    this.labels.setSize(width, height);
    this.camera.aspect = width / height;
    this.camera.updateProjectionMatrix();
    if (this.cameraObjects.length) this.fitHome();
    this.dirty = true;
  }

  setTrail(on) {
    this.trailOn = on;
    if (!on) for (const glyph of this.glyphs.values()) glyph.clearTrail();
    this.dirty = true;
  }

  // Targets' colours changed (a new list from the server).
  recolor() {
    for (const glyph of this.glyphs.values()) glyph.setColor(this.colorOf(glyph.name));
    // The shared buffers hold the colours of the frame shown: draw it again.
    if (this.showingTargets) this.showFrame(this.shownFrame);
    this.dirty = true;
  }

  // cameras: [{ name, width, height, pose (row-major worldFromCamera), fx?, fy?, cx?, cy? }];
  // reference: row-major reference matrix (points are shown in the reference frame).
  setCameras(cameras, reference) {
    for (const object of this.cameraObjects) {
      this.scene.remove(object);
      object.traverse((child) => child.geometry?.dispose());
    }
    this.cameraObjects = [];
    const referenceFromTracker = reference ? matrixFromRows(reference).invert() : new THREE.Matrix4();
    for (const camera of cameras) {
      if (!Array.isArray(camera.pose) || camera.pose.length !== 16) continue;
      const object = this.frustum(camera);
      object.matrixAutoUpdate = false;
      object.matrix.multiplyMatrices(referenceFromTracker, matrixFromRows(camera.pose));
      this.scene.add(object);
      this.cameraObjects.push(object);
    }
    this.fitHome();
    this.dirty = true;
  }

  frustum(camera) {
    const width = camera.width || 4;
    const height = camera.height || 3;
    // Without intrinsics: a 60 degree horizontal field of view around the image centre.
    const fx = camera.fx || width / (2 * Math.tan(Math.PI / 6));
    const fy = camera.fy || fx;
    const cx = camera.cx ?? width / 2;
    const cy = camera.cy ?? height / 2;
    const d = FRUSTUM_DEPTH;
    const corner = (u, v) => [((u - cx) / fx) * d, ((v - cy) / fy) * d, d];
    const c = [corner(0, 0), corner(width, 0), corner(width, height), corner(0, height)];
    const o = [0, 0, 0];
    const segments = [o, c[0], o, c[1], o, c[2], o, c[3], c[0], c[1], c[1], c[2], c[2], c[3], c[3], c[0],
      // a tick on the image's top edge shows which way is up
      c[0], [(c[0][0] + c[1][0]) / 2, c[0][1] * 1.25, d], [(c[0][0] + c[1][0]) / 2, c[0][1] * 1.25, d], c[1]];
    const geometry = new THREE.BufferGeometry();
    geometry.setAttribute('position', new THREE.Float32BufferAttribute(segments.flat(), 3));
    const group = new THREE.Group();
    group.userData.name = camera.name ?? '';
    group.add(new THREE.LineSegments(geometry, new THREE.LineBasicMaterial({ color: 0x8fa3bf })));
    const name = label(camera.name ?? '', 'camera-label');
    group.add(name);
    return group;
  }

  // The markers a training run measures now (DataPoint records; [] hides them).
  setTrainingPoints(points) {
    this.hideTargets();
    const geometry = this.trainingPoints.geometry;
    const array = geometry.attributes.position.array;
    const count = Math.min(points.length, array.length / 3);
    for (let i = 0; i < count; i++) {
      const { x, y, z } = points[i].DataPoint.position;
      array[i * 3] = x;
      array[i * 3 + 1] = y;
      array[i * 3 + 2] = z;
    }
    geometry.setDrawRange(0, count);
    geometry.attributes.position.needsUpdate = true;
    this.dirty = true;
  }

  glyph(name) {
    let glyph = this.glyphs.get(name);
    if (!glyph) {
      glyph = new TargetGlyph(this.scene, name, this.colorOf(name));
      this.glyphs.set(name, glyph);
    }
    return glyph;
  }

  showFrame(frame) {
    const newFrame = frame !== this.shownFrame;
    this.shownFrame = frame;
    const seen = new Set();
    this.layer.begin();
    for (const item of frame.TargetPoses) {
      const pose = item.TargetPose;
      seen.add(pose.name);
      this.glyph(pose.name).update(pose, this.layer, this.trailOn, newFrame);
    }
    this.layer.end();
    this.showingTargets = true;
    for (const glyph of this.glyphs.values()) if (!seen.has(glyph.name)) glyph.hide();
    this.setFreePoints(frame.Points);
    return newFrame;
  }

  // Markers without a target (DataPoint records).
  setFreePoints(points) {
    const geometry = this.freePoints.geometry;
    const array = geometry.attributes.position.array;
    const count = Math.min(points.length, MAX_FREE_POINTS);
    for (let i = 0; i < count; i++) {
      const { x, y, z } = points[i].DataPoint.position;
      array[i * 3] = x;
      array[i * 3 + 1] = y;
      array[i * 3 + 2] = z;
    }
    geometry.setDrawRange(0, count);
    geometry.attributes.position.needsUpdate = true;
  }

  hideTargets() {
    this.showingTargets = false;
    for (const glyph of this.glyphs.values()) glyph.hide();
    this.layer.begin();
    this.layer.end();
  }

  // Points-only mode: the triangulated markers alone, no targets.
  showMarkers(points) {
    this.hideTargets();
    this.setFreePoints(points);
    this.dirty = true;
  }

  loop(now) {
    requestAnimationFrame(this.loop);
    const frame = this.feed.latest;
    let newFrame = false;
    if (frame && frame !== this.shownFrame) {
      newFrame = this.showFrame(frame);
      this.dirty = true;
    }
    if (this.dirty) {
      this.renderer.render(this.scene, this.camera);
      this.labels.render(this.scene, this.camera);
      this.dirty = false;
    }
    if (newFrame) {
      this.rendered += 1;
      this.drawn.add();
    }
    this.drawn.measure(now);
  }

  // Where each camera of the rig is on the page, in CSS pixels, and whether it is in front of
  // the viewer (for tests and tools).
  projectCameras() {
    const rect = this.renderer.domElement.getBoundingClientRect();
    const v = new THREE.Vector3();
    return this.cameraObjects.map((object) => {
      v.setFromMatrixPosition(object.matrix).applyMatrix4(this.camera.matrixWorldInverse);
      const inFront = v.z < 0;
      v.applyMatrix4(this.camera.projectionMatrix);
      return {
        name: object.userData.name,
        inFront,
        at: [rect.left + ((v.x + 1) / 2) * rect.width, rect.top + ((1 - v.y) / 2) * rect.height],
      };
    });
  }

  // Where a target's markers are on the page, in CSS pixels (for tests and tools).
  project(name) {
    const glyph = this.glyphs.get(name);
    if (!glyph || !glyph.seen) return null;
    const rect = this.renderer.domElement.getBoundingClientRect();
    const points = [];
    const v = new THREE.Vector3();
    for (let i = 0; i < glyph.markers.count; i++) {
      this.layer.marker(glyph.markers.first + i, v).project(this.camera);
      points.push([rect.left + ((v.x + 1) / 2) * rect.width, rect.top + ((1 - v.y) / 2) * rect.height]);
    }
    v.copy(glyph.origin).project(this.camera);
    return {
      name,
      color: '#' + glyph.color.getHexString(),
      origin: [rect.left + ((v.x + 1) / 2) * rect.width, rect.top + ((1 - v.y) / 2) * rect.height],
      markers: points,
    };
  }
}
